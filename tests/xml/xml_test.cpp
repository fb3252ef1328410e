// XML document wrapper: building, indenting and saving, loading in several
// encodings, the sticky error state, searches, conversions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/xml.h"
#include "testenv.h"

namespace {

namespace fs = std::filesystem;

using testenv::RunShell;

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// comparison in the caller.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream closes at the end of the statement, so the bytes are on file before the
// next line loads them. The length comes from the string, so zero bytes, as in UTF-16 text, are
// written too.
void WriteAll(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

class XmlWrapper : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return env_.dir() + "/" + name; }
  testenv::Isolated env_;
};

// A configuration-like document: declaration, comment, processing
// instruction, Latin-1 texts, attributes and a CDATA section.
XmlDocumentPtr BuildSample() {
  // The returned pointer owns the document; d is only borrowed for the calls below. Nodes appear
  // in the file in the order they are added here, and kIndented depends on that order.
  XmlDocumentPtr doc = xml_CreateDocument();
  XmlDocument* d = doc.get();
  xml_CreateAndAddPINode(d, "xml", "version=\"1.0\" encoding=\"ISO-8859-1\"");
  xml_CreateAndAddCommentNode(d, " channel settings ");
  xml_CreateAndAddPINode(d, "tamux", "layout=\"2\"");
  XmlNode root = xml_CreateElement(d, "Configs");
  xml_AppendChildToParent(root, xml_DocumentNode(d));
  XmlNode config = xml_CreateChildElement(d, "Config", root);
  XmlNode unit = xml_CreateChildElement(d, "Units", config);
  // The literal is split because a hex escape takes every hex digit that follows: "\xB0C" would be
  // read as one escape, not as the degree byte and a C.
  xml_CreateAndAddTextNode(d, "\xB0" "C", unit);  // "°C" in Latin-1
  XmlNode ch = xml_CreateChildElement(d, "Channel", config);
  xml_CreateAndAddAttributeNode(d, "id", "3", ch);
  xml_CreateAndAddAttributeNode(d, "note", "a<b & \"c\"", ch);
  // A CDATA section cannot contain "]]>", so the saver has to end the section after "]]" and open
  // a second one for the ">", as kIndented shows.
  xml_CreateAndAddCDATANode(d, "raw ]]> text", ch);
  return doc;
}

// Indentation starts inside the root, so the declaration, the comment and the processing
// instruction stay on one line with it. An element holding text or CDATA gets no whitespace
// inside, since that would change its content.
const char* const kIndented =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
    "<!-- channel settings -->"
    "<?tamux layout=\"2\"?>"
    "<Configs>\n"
    "\t<Config>\n"
    "\t\t<Units>\xB0" "C</Units>\n"
    "\t\t<Channel id=\"3\" note=\"a&lt;b &amp; &quot;c&quot;\"><![CDATA[raw ]]]]><![CDATA[> text]]></Channel>\n"
    "\t</Config>\n"
    "</Configs>";

// The sample is checked in three ways: byte for byte, by two parsers independent of the wrapper,
// and by loading it again.
TEST_F(XmlWrapper, BuildIndentSaveValidateAndReloadToTheSameBytes) {
  XmlDocumentPtr doc = BuildSample();
  XmlNode root = xml_GetRootElement(doc.get());
  ASSERT_TRUE(root);
  // The result is 1 for this root with one child element; the deep tree below has two under its
  // root and gives 2.
  EXPECT_EQ(xml_IndentTree(doc.get(), root, 0), 1);
  // The error state keeps the first failure, so this one check also covers every building call in
  // BuildSample, whose results are not looked at.
  ASSERT_EQ(xml_GetError(), 0) << xml_GetErrorText();
  std::string path = Path("config.xml");
  ASSERT_EQ(xml_SaveFile(doc.get(), path.c_str()), 0) << xml_GetErrorText();
  EXPECT_EQ(ReadAll(path), kIndented);

  int status = -1;
  RunShell("xmllint --noout " + path + " 2>&1", &status);
  EXPECT_EQ(status, 0);
  std::string py = RunShell(
      "/usr/bin/python3 -c \"import xml.etree.ElementTree as E,sys\n"
      "r=E.parse(sys.argv[1]).getroot(); c=r.find('Config')\n"
      "print(r.tag, c.find('Units').text.encode('utf-8').hex(), c.find('Channel').get('note'), "
      "c.find('Channel').text)\" " + path);
  // The unit is printed as the hex of its UTF-8 bytes: c2b0 is the degree sign and 43 the C. The
  // two CDATA sections read back as one text, "raw ]]> text".
  EXPECT_EQ(py, "Configs c2b043 a<b & \"c\" raw ]]> text\n");

  XmlDocumentPtr again = xml_CreateDocument();
  ASSERT_EQ(xml_LoadFile(again.get(), path.c_str()), 0) << xml_GetErrorText();
  XmlNode root2 = xml_GetRootElement(again.get());
  EXPECT_EQ(xml_getText(xml_FindByName(root2, "Config/Units")), "\xB0" "C");
  xml_IndentTree(again.get(), root2, 0);
  // Had the load kept the old line breaks and tabs as text nodes, the second indentation would add
  // to them and the result would differ from kIndented.
  EXPECT_EQ(xml_SaveToString(again.get()), kIndented) << "whitespace-only text is dropped on load";
}

TEST_F(XmlWrapper, LoadOutcomes) {
  // The loop ends at 290 characters or more, and "/config.xml" adds 11, so the path has at least
  // 301. Each directory name stays at 40 characters because file systems limit single names as
  // well.
  std::string longDir = env_.dir();
  while (longDir.size() < 290) longDir += "/" + std::string(40, 'd');
  fs::create_directories(longDir);
  std::string longPath = longDir + "/config.xml";
  ASSERT_GT(longPath.size(), 300u);
  WriteAll(longPath, "<Configs><Config/></Configs>");
  WriteAll(Path("syntax.xml"), "<Configs>\n  <Config>\n</Configs>\n");
  WriteAll(Path("empty.xml"), "");
  // The code units go out in the machine's own byte order, while the FF FE mark in front announces
  // little-endian, so the two agree on a little-endian machine.
  std::u16string u16 = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><Configs><T>\u00e9t\u00e9 \u20ac</T></Configs>";
  WriteAll(Path("utf16.xml"), std::string("\xFF\xFE", 2) +
                                   std::string(reinterpret_cast<const char*>(u16.data()), u16.size() * 2));
  WriteAll(Path("latin1.xml"), "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Configs><T>\xE9t\xE9</T></Configs>");
  // In plain XPath an unprefixed name does not match an element in a default namespace; the
  // wrapper must still find Config/AutoEnable here.
  WriteAll(Path("ns.xml"), "<Configs xmlns=\"urn:x\"><Config><AutoEnable>On</AutoEnable></Config></Configs>");
  // The text mixes two, three and four byte sequences behind a byte order mark. The accented
  // letters exist in Latin-1; the euro sign and the emoji do not, and each becomes a single '?'.
  WriteAll(Path("utf8.xml"), "\xEF\xBB\xBF<Configs><T>\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80</T></Configs>");

  // The result separates an absent file (1) from one that is there but unusable (-1), so a caller
  // can treat the two differently. Both leave a nonzero error state.
  struct Case {
    std::string path;
    int result;
    int32_t state;
    std::string message;  // prefix
    std::string text;     // text of T, or of Config/AutoEnable
  } cases[] = {
      {Path("missing.xml"), 1, XML_E_FILE_NOT_FOUND, "Xml Load Failed (" + Path("missing.xml") + "), File Not Found", ""},
      {Path("syntax.xml"), -1, XML_E_PARSE_BASE | 14, "Xml Load Failed (" + Path("syntax.xml") + ") ", ""},
      {Path("empty.xml"), -1, XML_E_NO_ROOT, "Xml Load Failed (" + Path("empty.xml") + ") No document element found", ""},
      {longPath, 0, 0, "", ""},
      {Path("utf16.xml"), 0, 0, "", "\xE9t\xE9 ?"},
      {Path("latin1.xml"), 0, 0, "", "\xE9t\xE9"},
      {Path("ns.xml"), 0, 0, "", "On"},
      {Path("utf8.xml"), 0, 0, "", "\xE9t\xE9 ? ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Creating a document clears the error state; without a new one per case, the failure of an
    // earlier row would stick and spoil the later ones.
    XmlDocumentPtr doc = xml_CreateDocument();
    EXPECT_EQ(xml_LoadFile(doc.get(), c.path.c_str()), c.result);
    EXPECT_EQ(xml_GetError(), c.state);
    if (!c.message.empty()) {
      // The context is set after the load has failed and still appears in the text, so it is
      // joined on when the text is asked for: file, section, " - ", message, with nothing between
      // file and section.
      xml_SetContextFile("TAMUX_1");
      xml_SetContextSection("Dev/Proc Config");
      std::string text = xml_GetErrorText();
      EXPECT_EQ(text.rfind("TAMUX_1Dev/Proc Config - " + c.message, 0), 0u) << text;
    }
    if (c.result == 0) {
      XmlNode root = xml_GetRootElement(doc.get());
      ASSERT_TRUE(root);
      // The namespace file has no T, so the second path is tried. A search that finds nothing
      // gives an empty node.
      XmlNode t = xml_FindByName(root, "T");
      if (!t) t = xml_FindByName(root, "Config/AutoEnable");
      EXPECT_EQ(xml_getText(t), c.text);
    }
  }
  // The syntax error names its line and column.
  XmlDocumentPtr doc = xml_CreateDocument();
  xml_LoadFile(doc.get(), Path("syntax.xml").c_str());
  std::string text = xml_GetErrorText();
  EXPECT_NE(text.find("(line 3, column 3)"), std::string::npos) << text;
  // The code closes the message in hex; its last digits 0e are the 14 of the table above.
  EXPECT_NE(text.find(" 0xc00ce50e"), std::string::npos) << text;
}

// Bytes that are not UTF-8 in a file read as UTF-8 fail the load like any
// other syntax error, naming line and column; Latin-1 and UTF-16 files are
// not UTF-8 and keep every byte.
TEST_F(XmlWrapper, InvalidUtf8FailsTheLoad) {
  // Each row breaks a different rule of UTF-8, so a decoder that checks only the lead byte or only
  // the continuation bytes would let some of them pass.
  const struct {
    const char* what;
    std::string bytes;  // the text of T
  } bad[] = {
      {"a Latin-1 byte without a declaration", "\xE9t\xE9"},
      {"a stray continuation byte", "a\x80"},
      {"an overlong form of '/'", "\xC0\xAF"},
      {"an overlong three-byte form", "\xE0\x80\xAF"},
      {"a surrogate", "\xED\xA0\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"a sequence cut short", "\xE2\x82"},
      {"a byte that never begins one", "\xFF"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    WriteAll(Path("bad.xml"),
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Configs>\n  <T>" + c.bytes + "</T></Configs>");
    XmlDocumentPtr doc = xml_CreateDocument();
    EXPECT_EQ(xml_LoadFile(doc.get(), Path("bad.xml").c_str()), -1);
    EXPECT_EQ(xml_GetError(), XML_E_BAD_UTF8);
    EXPECT_EQ(std::string(xml_GetErrorMessage()),
              "Xml Load Failed (" + Path("bad.xml") + ") Invalid UTF-8 byte sequence (line 3, column " +
                  std::to_string(c.bytes[0] == 'a' ? 7 : 6) + ") 0xc00ce520");
    EXPECT_FALSE(xml_GetRootElement(doc.get())) << "nothing of the file is kept";
  }
  // The short encoding name and single quotes in the declaration must be recognised too. Every
  // byte value is a character in Latin-1, so even 0xFF, refused above, is kept.
  WriteAll(Path("latin1.xml"), "<?xml version='1.0' encoding='latin1'?><Configs><T>\xE9\xFF</T></Configs>");
  XmlDocumentPtr doc = xml_CreateDocument();
  ASSERT_EQ(xml_LoadFile(doc.get(), Path("latin1.xml").c_str()), 0) << xml_GetErrorText();
  EXPECT_EQ(xml_getText(xml_FindByName(xml_GetRootElement(doc.get()), "T")), "\xE9\xFF");
}

// A file larger than the bound is refused with its size before anything is
// allocated for it: a sparse file of 200 GB costs no disk and no memory.
TEST_F(XmlWrapper, FileBeyondTheSizeBoundIsRefusedWithItsSize) {
  const std::string path = Path("huge.xml");
  WriteAll(path, "<Configs>");
  // The shift needs a 64-bit operand: 200 << 30 is 214748364800, the number the message must show,
  // and does not fit in 32 bits.
  ASSERT_EQ(::truncate(path.c_str(), 200LL << 30), 0);
  XmlDocumentPtr doc = xml_CreateDocument();
  EXPECT_EQ(xml_LoadFile(doc.get(), path.c_str()), -1);
  EXPECT_EQ(xml_GetError(), XML_E_FILE_TOO_LARGE);
  EXPECT_EQ(std::string(xml_GetErrorMessage()), "Xml Load Failed (" + path +
                                                    ") The file is too large: 214748364800 bytes, at most " +
                                                    std::to_string(XML_MAX_FILE_SIZE) + " 0x800700df");
  // One byte within the bound is read (and then fails as the text it is).
  ASSERT_EQ(::truncate(path.c_str(), XML_MAX_FILE_SIZE + 1), 0);
  EXPECT_EQ(xml_LoadFile(xml_CreateDocument().get(), path.c_str()), -1);
  // The document of the load above is already destroyed, but the error state can still be read
  // because it is not kept in the document.
  EXPECT_EQ(xml_GetError(), XML_E_FILE_TOO_LARGE);
}

// The indentation walks a tree of any depth without recursion; below 64
// levels the indentation stops growing, so it stays linear in the elements.
TEST_F(XmlWrapper, IndentationOfADeepTreeKeepsItsOwnStack) {
  // Deep enough that a function calling itself once per level would risk running out of stack.
  const int depth = 100000;
  std::string text = "<Configs><Config><AutoEnable>On</AutoEnable></Config>";
  for (int i = 0; i < depth; i++) text += "<d>";
  for (int i = 0; i < depth; i++) text += "</d>";
  WriteAll(Path("deep.xml"), text + "</Configs>");
  XmlDocumentPtr doc = xml_CreateDocument();
  ASSERT_EQ(xml_LoadFile(doc.get(), Path("deep.xml").c_str()), 0) << xml_GetErrorText();
  XmlNode root = xml_GetRootElement(doc.get());
  EXPECT_EQ(xml_IndentTree(doc.get(), root, 0), 2);
  const std::string out = xml_SaveToString(doc.get());
  EXPECT_EQ(out.rfind("<Configs>\n\t<Config>\n\t\t<AutoEnable>On</AutoEnable>\n\t</Config>\n\t<d>\n\t\t<d>\n", 0), 0u)
      << out.substr(0, 200);
  const std::string widest = "\n" + std::string(XML_MAX_INDENT, '\t') + "<d>";
  // The newline in front makes the match exact: a line with precisely XML_MAX_INDENT tabs before
  // its element.
  EXPECT_NE(out.find(widest), std::string::npos);
  EXPECT_EQ(out.find("\t" + widest), std::string::npos);
  // Each level gives an opening and a closing line, each with a newline, at most XML_MAX_INDENT
  // tabs and at most four characters of tag, which stays below XML_MAX_INDENT + 8. Tabs growing
  // with the depth would add up to about ten billion bytes.
  EXPECT_LT(out.size(), static_cast<size_t>(depth) * 2 * (XML_MAX_INDENT + 8));
  XmlDocumentPtr again = xml_CreateDocument();
  WriteAll(Path("deep2.xml"), out);
  EXPECT_EQ(xml_LoadFile(again.get(), Path("deep2.xml").c_str()), 0) << "the indented file reads back";
}

// The index of children by a number finds what xml_FindByAttribute finds: a
// number compares with the attribute's text as a number, blanks around it
// allowed, the first such child in document order.
TEST_F(XmlWrapper, ChildIndexFindsWhatTheAttributeSearchFinds) {
  // The ids cover blanks, a leading zero, a decimal point, a sign, an exponent, a missing
  // attribute, an element of another name that comes earlier with the same number, and text that
  // is no number.
  WriteAll(Path("ch.xml"),
           "<Channels><Channel id=\" 3 \"/><Channel id=\"03\"/><Channel id=\"4.0\"/><Channel id=\"+5\"/>"
           "<Channel id=\"6e0\"/><Channel id=\"-7\"/><Channel/><Other id=\"8\"/><Channel id=\"8\"/>"
           "<Channel id=\"x9\"/><Channel id=\".5\"/></Channels>");
  XmlDocumentPtr doc = xml_CreateDocument();
  ASSERT_EQ(xml_LoadFile(doc.get(), Path("ch.xml").c_str()), 0);
  XmlNode root = xml_GetRootElement(doc.get());
  XmlChildIndex index(root, "Channel", "id");
  for (double n : {3.0, 4.0, 5.0, 6.0, -7.0, 8.0, 9.0, 0.5, 1.0}) {
    SCOPED_TRACE(n);
    char text[32];
    // The index takes a number but the search takes text; "%g" writes 3.0 as "3" and 0.5 as "0.5".
    std::snprintf(text, sizeof text, "%g", n);
    XmlNode byQuery = xml_FindByAttribute(root, "Channel", "id", text);
    // Misses are compared as well: for 9 and 1 neither side may find a child, and two empty nodes
    // must count as equal.
    EXPECT_TRUE(index.Find(n) == byQuery);
  }
  EXPECT_TRUE(index.Find(3) == xml_FirstChild(root)) << "the first of two equal numbers";
  EXPECT_FALSE(index.Find(5)) << "no '+' in an XPath number";
  // The new element has no id attribute, so Find can reach it only through Add.
  XmlNode added = xml_CreateChildElement(doc.get(), "Channel", root);
  index.Add(10, added);
  index.Add(8, added);
  EXPECT_TRUE(index.Find(10) == added);
  EXPECT_TRUE(index.Find(8) == xml_FindByAttribute(root, "Channel", "id", "8")) << "the earlier one stays";
}

TEST_F(XmlWrapper, FirstFailureSticksAndNamesItsOperation) {
  XmlDocumentPtr doc = xml_CreateDocument();
  XmlNode root = xml_CreateElement(doc.get(), "Configs");
  xml_AppendChildToParent(root, xml_DocumentNode(doc.get()));
  XmlNode bad = xml_CreateElement(doc.get(), "not a name");
  EXPECT_FALSE(bad);
  EXPECT_LT(xml_GetError(), 0);
  EXPECT_EQ(xml_AppendChildToParent(root, root), -1);
  // This call would succeed on its own, since root is a valid parent. It fails because an error is
  // already recorded, and it must not replace that error.
  EXPECT_FALSE(xml_CreateChildElement(doc.get(), "Config", root));
  EXPECT_EQ(xml_SaveFile(doc.get(), Path("x.xml").c_str()), -1);
  // A document whose building failed halfway must not reach the disk, so the save stops before it
  // creates a file.
  EXPECT_FALSE(fs::exists(Path("x.xml")));
  xml_SetContextFile("");
  xml_SetContextSection("");
  EXPECT_EQ(std::string(xml_GetErrorText()), " - xml_CreateElement('not a name') failed 0x80070057");
  // A caller's own failure replaces it; a new document starts clean.
  xml_SetError(-1, "<SaveByTag> tag not found");
  // The given text is used as it stands, without an error code after it.
  EXPECT_EQ(std::string(xml_GetErrorText()), " - <SaveByTag> tag not found");
  XmlDocumentPtr next = xml_CreateDocument();
  EXPECT_EQ(xml_GetError(), 0);
}

// xml_FindByName runs its argument as a query, while xml_FindByAttribute takes a value to compare
// with. Text that comes from a file therefore belongs in the value of xml_FindByAttribute.
TEST_F(XmlWrapper, SearchesNeverRunFileDataAsAQuery) {
  WriteAll(Path("ch.xml"),
           "<Channels><Channel id=\"1\"><T>one</T></Channel><Channel id=\"03\"><T>three</T></Channel>"
           "<Channel id=\"x' or '1'='1\"><T>odd</T></Channel><Other><Inner/></Other></Channels>");
  XmlDocumentPtr doc = xml_CreateDocument();
  ASSERT_EQ(xml_LoadFile(doc.get(), Path("ch.xml").c_str()), 0);
  XmlNode root = xml_GetRootElement(doc.get());
  // Numbers compare by value, so "3" finds the id "03".
  EXPECT_EQ(xml_getText(xml_FindByName(xml_FindByAttribute(root, "Channel", "id", "3"), "T")), "three");
  EXPECT_FALSE(xml_FindByAttribute(root, "Channel", "id", "2"));
  // Pasted between quotes into a query, this value would make the condition true for each Channel.
  // Taken as plain text it equals no id.
  EXPECT_FALSE(xml_FindByAttribute(root, "Channel", "id", "' or '1'='1"));
  EXPECT_EQ(xml_getText(xml_FindByName(xml_FindByAttribute(root, "Channel", "id", "x' or '1'='1"), "T")), "odd");
  // A search without a match is an ordinary outcome and leaves the error state at 0.
  EXPECT_EQ(xml_GetError(), 0);
  // Only a text child counts: an element with an element child has no text.
  EXPECT_EQ(xml_getText(xml_FindByName(root, "Other")), "");
  EXPECT_EQ(xml_getText(xml_getAttribute(xml_FindByAttribute(root, "Channel", "id", "1"), "id", 1)), "1");
  // The attribute is there, but with 0 as the last argument it is not returned.
  EXPECT_FALSE(xml_getAttribute(xml_FindByAttribute(root, "Channel", "id", "1"), "id", 0));
  // A malformed query is a recorded failure, not an escaped exception.
  EXPECT_FALSE(xml_FindByName(root, "Channel[@id="));
  EXPECT_LT(xml_GetError(), 0);
  EXPECT_NE(std::string(xml_GetErrorText()).find("xml_FindByName('Channel[@id=') failed"), std::string::npos);
}

TEST_F(XmlWrapper, IllegalCharactersBecomeTheMarkerSoSavedFilesStayWellFormed) {
  XmlDocumentPtr doc = xml_CreateDocument();
  XmlNode root = xml_CreateElement(doc.get(), "Configs");
  xml_AppendChildToParent(root, xml_DocumentNode(doc.get()));
  // XML 1.0 has no way to write this control character, not even as a character reference.
  xml_CreateAndAddTextNode(doc.get(), "bell\x07", xml_CreateChildElement(doc.get(), "A", root));
  xml_CreateAndAddAttributeNode(doc.get(), "v", "esc\x1B", root);
  std::string path = Path("marker.xml");
  ASSERT_EQ(xml_SaveFile(doc.get(), path.c_str()), 0);
  int status = -1;
  RunShell("xmllint --noout " + path + " 2>&1", &status);
  EXPECT_EQ(status, 0);
  std::string bytes = ReadAll(path);
  // The marker replaces the whole text, not just the bad character: "bell" is gone too.
  EXPECT_NE(bytes.find(std::string("<A>") + XML_ILLEGAL_MARKER + "</A>"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find(std::string("v=\"") + XML_ILLEGAL_MARKER), std::string::npos) << bytes;
}

// A save into a directory the writer may not write, or over a file it may not
// write, is access denied: the old file stays whole and nothing else appears.
// Run as an unprivileged user, also when the suite runs as root.
TEST_F(XmlWrapper, FailedSaveKeepsTheOldFile) {
  std::string ro = Path("ro"), open = Path("open");
  fs::create_directories(ro);
  fs::create_directories(open);
  WriteAll(ro + "/config.xml", "<old/>");
  WriteAll(open + "/config.xml", "<old/>");
  ::chmod(env_.dir().c_str(), 0755);
  ::chmod(ro.c_str(), 0555);
  ::chmod(open.c_str(), 0777);
  // A file of another user in a directory everybody may write: only when
  // the writer is not its owner.
  const bool otherOwner = ::geteuid() == 0;
  // The directory is open to everybody, so replacing the file by a rename would be allowed there.
  // The save must go by the mode of the file itself, which only its owner may write.
  if (otherOwner) ::chmod((open + "/config.xml").c_str(), 0644);
  for (const std::string& dir : otherOwner ? std::vector<std::string>{ro, open} : std::vector<std::string>{ro}) {
    SCOPED_TRACE(dir);
    // The callback's number tells the failures apart: 1 for a wrong result code, 2 for a wrong
    // message.
    EXPECT_EQ(testenv::AsUnprivileged([&] {
                XmlDocumentPtr doc = BuildSample();
                int32_t rc = xml_SaveFile(doc.get(), (dir + "/config.xml").c_str());
                if (rc != XML_E_ACCESSDENIED) return 1;
                return std::string(xml_GetErrorText()).find("Access Denied") != std::string::npos ? 0 : 2;
              }),
              0);
    EXPECT_EQ(ReadAll(dir + "/config.xml"), "<old/>");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    // The listing would show a temporary file left behind by the failed save.
    EXPECT_EQ(names, std::vector<std::string>{"config.xml"});
  }
  ::chmod(ro.c_str(), 0700);
}

TEST_F(XmlWrapper, SaveIntoAMissingDirectoryIsAnInvalidFileName) {
  XmlDocumentPtr doc = BuildSample();
  std::string path = Path("no/such/dir/config.xml");
  EXPECT_EQ(xml_SaveFile(doc.get(), path.c_str()), XML_E_INVALIDARG);
  // Nothing may stand before the " - ", so both contexts have to be empty when this test runs.
  EXPECT_EQ(std::string(xml_GetErrorText()).find(" - Save XML File (" + path + ") failed, Invalid filename 0x80070057"),
            0u);
}

TEST_F(XmlWrapper, ConversionBuffersGrowAndKeepLongTextsWhole) {
  xml_CreateDocument();
  std::string text(1500, 'x');
  text[1499] = '\xE9';
  std::string utf8 = BstrFromChar(text.c_str());
  // The 1499 plain characters take one byte each and the final 0xE9 takes two in UTF-8, which
  // makes 1501.
  EXPECT_EQ(utf8.size(), 1501u);
  EXPECT_EQ(xml_ConversionCapacity(1), 2048);
  const char* one = BstrFromChar("one");
  const char* two = BstrFromChar2("two");
  // The first result is read only after the second conversion, so the two functions must not share
  // a buffer.
  EXPECT_STREQ(one, "one");
  EXPECT_STREQ(two, "two");
  EXPECT_EQ(VariantFromChar(std::string(300, 'p').c_str()).size(), 300u) << "no cut at 128";
}

}  // namespace
