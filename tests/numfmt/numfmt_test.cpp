// Event-log reports and locale number formatting.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/wait.h>

#include <clocale>
#include <cstring>
#include <functional>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <string>

#include "platform/error.h"
#include "runtime/eventlog.h"
#include "runtime/numfmt.h"
#include "testenv.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The locale cache is filled once per process, so each locale runs in a
// child process of its own (a death-test style fork through EXPECT_EXIT).
void RunInChild(const std::function<void()>& body) {
  EXPECT_EXIT(
      {
        ::dup2(2, 1);  // the child's failure messages become the death test's output
        body();
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);  // glibc keeps LOCPATH locale data for good
      },
      ::testing::ExitedWithCode(0), "");
}

struct FieldCase {
  char justify, pad, sep;
  int width, precision;
  float value;
  const char* want;
};

TEST(NumberFormat, FieldCasesWithDotDecimalAndCommaThousands) {
  RunInChild([] {
    ::setenv("KANDOR_LOCALE_DECIMAL", ".", 1);
    ::setenv("KANDOR_LOCALE_THOUSAND", ",", 1);
    ::setenv("KANDOR_LOCALE_GROUPING", "3;0", 1);
    ::setenv("KANDOR_LOCALE_LZERO", "0", 1);
    const FieldCase cases[] = {
        {'-', ' ', ',', 12, 2, 1234567.5f, "1,234,567.50"},
        {'-', ' ', ',', 11, 2, 1234567.5f, "1234,567.50"},
        {'+', ' ', ',', 12, 2, 1234567.5f, "1,234,567.50"},
        {'+', ' ', ',', 13, 2, 1234567.5f, " 1,234,567.50"},
        {'+', ' ', ',', 10, 2, 1234567.5f, "1234567.50"},   // fills the field
        {'+', ' ', ',', 8, 1, 999.0f, "   999.0"},          // not above 999
        {'+', ' ', ',', 12, 1, -1234567.0f, "  -1234567.0"},  // negative
        {'+', '0', ',', 12, 2, 1234567.5f, "001234567.50"},  // zero-filled
        {'+', ' ', 0, 12, 2, 1234567.5f, "  1234567.50"},    // no separator
        {'+', ' ', ',', 9, 0, 123456.0f, "  123,456"},       // no decimal separator
        {'+', ' ', ',', 6, 2, 0.25f, "   .25"},              // no leading zero
        {'-', ' ', ',', 6, 2, 0.25f, ".25   "},
        {'+', ' ', ',', 6, 2, -0.25f, " -0.25"},
        {'+', ' ', ',', 5, 2, 123456.0f, "1E+005"},          // last exponent form stands
        {'+', ' ', ',', 12, 2, 123456789.0f, "123456792.00"},
        {'+', ' ', ',', 10, 2, 123456789.0f, " 1.23E+008"},
        {'-', ' ', ',', 10, 3, 1.0f, "1.000     "},
        // The exponent form takes its field as the fixed form does.
        {'+', '0', ',', 10, 2, 1e20f, "01.00E+020"},
        {'+', '0', ',', 11, 2, -1e20f, "-01.00E+020"},
        {'+', ' ', ',', 10, 2, 1e20f, " 1.00E+020"},
        {'-', '0', ',', 10, 2, 1e20f, "1.00E+020 "},
        {'+', '0', ',', 8, 2, 1e20f, "1.0E+020"},
    };
    for (const FieldCase& c : cases) {
      EXPECT_STREQ(Fmt_FloatField(c.justify, c.pad, c.sep, c.width, c.precision, &c.value), c.want)
          << c.justify << " w" << c.width << " p" << c.precision << " " << c.value;
    }
  });
}

TEST(NumberFormat, GroupingSettingOfZeroTurnsGroupingOff) {
  RunInChild([] {
    ::setenv("KANDOR_LOCALE_GROUPING", "0", 1);
    float v = 1234567.5f;
    EXPECT_STREQ(Fmt_FloatField('-', ' ', ',', 12, 2, &v), "1234567.50  ");
  });
}

TEST(NumberFormat, LocaleDigitsShrinkToTheWidthPerCall) {
  RunInChild([] {
    ::setenv("KANDOR_LOCALE_DIGITS", "2", 1);
    ::setenv("KANDOR_LOCALE_THOUSAND", ",", 1);
    float v = 1.0f;
    EXPECT_STREQ(Fmt_FloatLocale('+', ' ', 4, &v), " 1.0");
    EXPECT_STREQ(Fmt_FloatLocale('+', ' ', 10, &v), "      1.00");
    EXPECT_STREQ(Fmt_FloatLocale('+', ' ', 2, &v), " 1");
    EXPECT_EQ(Loc_GetNumber(LOCALE_IDIGITS), 2);
    EXPECT_EQ(Loc_GetChar(LOCALE_STHOUSAND), ',');
    EXPECT_EQ(Loc_GetChar(99), 0);
  });
}

TEST(NumberFormat, HugeNegativeAndNonFiniteArgumentsStayBounded) {
  RunInChild([] {
    const float values[] = {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::infinity(), std::nanf(""),
                            std::numeric_limits<float>::denorm_min()};
    for (float v : values) {
      for (int w : {-5, 0, 3, 40, 5000, std::numeric_limits<int>::max()}) {
        for (int p : {-3, 0, 7, 500, std::numeric_limits<int>::max()}) {
          const char* text = Fmt_FloatField('+', ' ', ',', w, p, &v);
          EXPECT_LT(std::strlen(text), 1000u);
          text = Fmt_FloatLocale('-', '0', w, &v);
          EXPECT_LT(std::strlen(text), 1000u);
        }
      }
    }
    EXPECT_STREQ(Fmt_FloatField('+', ' ', ',', 5, 1, nullptr), "  0.0");
  });
}

// A comma-decimal locale built with localedef into a private LOCPATH: the
// separators come from the user's locale and the digits printed agree.
TEST(NumberFormat, RealCommaDecimalLocale) {
  testenv::Isolated env;
  std::string locpath = env.dir() + "/locales";
  fs::create_directories(locpath);
  std::string cmd = "localedef -c -i de_DE -f UTF-8 " + locpath + "/de_DE.UTF-8 >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0 || !fs::exists(locpath + "/de_DE.UTF-8")) {
    GTEST_SKIP() << "localedef cannot build de_DE (locales package missing)";
  }
  RunInChild([&] {
    ::setenv("LOCPATH", locpath.c_str(), 1);
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    // The host process keeps its own C-library locale.
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(Loc_GetChar(LOCALE_SDECIMAL), ',');
    EXPECT_EQ(Loc_GetChar(LOCALE_STHOUSAND), '.');
    EXPECT_EQ(Loc_GetChar(LOCALE_SGROUPING), '3');
    float v = 1234567.5f;
    EXPECT_STREQ(Fmt_FloatGrouped('+', ' ', 12, 2, &v), "1.234.567,50");
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  });
}

// UTF-8 locales whose thousands separator is one character of three bytes
// (U+202F in fr_FR, U+2019 in de_CH), built with localedef into a private
// LOCPATH: the setting's first character is the whole character, it takes one
// place of the field and is written whole.
TEST(NumberFormat, MultiByteSeparatorsOfUtf8Locales) {
  testenv::Isolated env;
  const std::string locpath = env.dir() + "/locales";
  fs::create_directories(locpath);
  struct Case {
    const char* locale;
    const char* thousand;
    const char* decimal;
    const char* right12;  // 1234567.5, width 12, precision 2
    const char* right11;
    const char* left14;
  } cases[] = {
      {"fr_FR", "\xE2\x80\xAF", ",", "1\xE2\x80\xAF" "234\xE2\x80\xAF" "567,50", "1234\xE2\x80\xAF" "567,50",
       "1\xE2\x80\xAF" "234\xE2\x80\xAF" "567,50  "},
      {"de_CH", "\xE2\x80\x99", ".", "1\xE2\x80\x99" "234\xE2\x80\x99" "567.50", "1234\xE2\x80\x99" "567.50",
       "1\xE2\x80\x99" "234\xE2\x80\x99" "567.50  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    const std::string name = std::string(c.locale) + ".UTF-8";
    const std::string cmd = "localedef -c -i " + std::string(c.locale) + " -f UTF-8 " + locpath + "/" + name +
                            " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0 || !fs::exists(locpath + "/" + name)) {
      GTEST_SKIP() << "localedef cannot build " << name << " (locales package missing)";
    }
    RunInChild([&] {
      ::setenv("LOCPATH", locpath.c_str(), 1);
      ::setenv("LC_ALL", name.c_str(), 1);
      EXPECT_STREQ(Loc_GetChar(LOCALE_STHOUSAND).Text(), c.thousand);
      EXPECT_STREQ(Loc_GetChar(LOCALE_SDECIMAL).Text(), c.decimal);
      float v = 1234567.5f;
      EXPECT_STREQ(Fmt_FloatGrouped('+', ' ', 12, 2, &v), c.right12);
      EXPECT_STREQ(Fmt_FloatGrouped('+', ' ', 11, 2, &v), c.right11);
      EXPECT_STREQ(Fmt_FloatGrouped('-', ' ', 14, 2, &v), c.left14);
      // A separator given as a plain character still works beside it.
      EXPECT_STREQ(Fmt_FloatField('+', ' ', '_', 12, 2, &v), (std::string("1_234_567") + c.decimal + "50").c_str());
    });
  }
}

TEST(EventReport, EntriesGoToTheEventLogFileAsLiteralText) {
  testenv::Isolated env;
  // The platform family is read once per process: keep this process unset.
  RunInChild([&] {
  std::string file = env.dir() + "/events.log";
  ::setenv("KANDOR_EVENTLOG_FILE", file.c_str(), 1);
  Event_Report(".", EVENTLOG_ERROR_TYPE, "bad %s%n in\nconfig.xml\r\nline 3");
  Event_Report(nullptr, EVENTLOG_ERROR_TYPE, "second");
  Event_Report("\\\\elsewhere-host-x", EVENTLOG_ERROR_TYPE, "not here");
  ::unsetenv("KANDOR_EVENTLOG_FILE");
  std::string text = ReadAll(file);
  std::regex line(R"([0-9-]+ [0-9:]+ \S+\[[0-9]+\]: error event 102 user \S+: bad %s%n in config.xml  line 3\n)"
                  R"([0-9-]+ [0-9:]+ \S+\[[0-9]+\]: error event 102 user \S+: second\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  });
}

// A process whose user cannot be looked up (uid 54321, no such user) reports
// without a user; the error number and the last error stay as they were.
// The child takes that uid in a user name space of its own (or, where those
// are not allowed, as root by setuid).
TEST(EventReport, AProcessWithoutAKnownUserReportsWithoutOne) {
  testenv::Isolated env;
  const std::string dir = env.dir() + "/log";
  fs::create_directories(dir);
  ::chmod(env.dir().c_str(), 0755);
  ::chmod(dir.c_str(), 0777);
  RunInChild([&] {
    const uid_t outer = ::geteuid();
    bool unknown = false;
    if (::unshare(CLONE_NEWUSER) == 0) {
      std::ofstream map("/proc/self/uid_map");
      map << "54321 " << outer << " 1\n";
      map.close();
      unknown = map.good() && ::geteuid() == 54321;
    }
    if (!unknown && outer == 0) unknown = ::setresuid(54321, 54321, 54321) == 0;
    ASSERT_TRUE(unknown) << "cannot take a uid without a user";
    const std::string file = dir + "/events.log";
    ::setenv("KANDOR_EVENTLOG_FILE", file.c_str(), 1);
    platform::SetLastError(platform::ERR_XML);
    Event_Report(".", EVENTLOG_ERROR_TYPE, "no user here");
    EXPECT_EQ(platform::GetLastError(), platform::ERR_XML);
    EXPECT_EQ(errno, static_cast<int>(platform::ERR_XML));
    std::regex line(R"([0-9-]+ [0-9:]+ \S+\[[0-9]+\]: error event 102: no user here\n)");
    const std::string text = ReadAll(file);
    EXPECT_TRUE(std::regex_match(text, line)) << text;
  });
}

// The 9x form appends "HH:MM:SS MM/DD/YY text" to <root>/<product>.log and
// keeps what the file held; another process's hold is waited for.
TEST(EventReport, NinetyEightFamilyAppendsToTheRootLogFile) {
  testenv::Isolated env;
  RunInChild([&] {
  std::string root = env.dir() + "/root";
  fs::create_directories(root);
  ::setenv("KANDOR_PLATFORM_FAMILY", "1", 1);
  ::setenv("KND_", (root + "/").c_str(), 1);
  std::string path = root + "/Kandor.log";
  { std::ofstream(path) << "earlier|"; }
  Event_Report(".", EVENTLOG_ERROR_TYPE, "first %s");

  // Another process holds the file for a moment; the report waits for it.
  int fds[2];
  if (::pipe(fds) != 0) ADD_FAILURE() << "pipe";
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(path.c_str(), O_RDWR);
    ::flock(fd, LOCK_EX);
    char c = 'x';
    (void)!::write(fds[1], &c, 1);
    ::usleep(300 * 1000);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  Event_Report(".", EVENTLOG_ERROR_TYPE, "second");
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  ::unsetenv("KANDOR_PLATFORM_FAMILY");
  ::unsetenv("KND_");
  std::string text = ReadAll(path);
  std::regex want(R"(earlier\|[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [01][0-9]/[0-3][0-9]/[0-9][0-9] first %s)"
                  R"([0-2][0-9]:[0-5][0-9]:[0-6][0-9] [01][0-9]/[0-3][0-9]/[0-9][0-9] second)");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
  });
}

}  // namespace
