// Reading the instrument's stored scans: "R?", the definite-length block,
// and the conversion of each reading into its channels' values.
#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "chandev.h"
#include "comm.h"
#include "platform/error.h"
#include "runtime/debug.h"
#include "runtime/timestamp.h"
#include "scpi.h"
#include "tc.h"

namespace {

ScanReadInfo g_info;

// The reading clock: whether a started scan should bring readings, its
// trigger interval, and when the last reading arrived (none yet after "INIT":
// the first read starts the clock).
using Clock = std::chrono::steady_clock;
struct ReadingClock {
  bool scanning = false;
  uint32_t intervalMs = 0;
  bool started = false;
  Clock::time_point last{};
};
ReadingClock g_clock;

// Requests per scan: enough to empty the instrument's reading memory
// (50000 readings) in requests of SCPI_READ_MAX_COUNT.
constexpr int MAX_REQUESTS = 50000 / SCPI_READ_MAX_COUNT + 1;
constexpr size_t LENGTH_TEXT = 20;  // the length digits and a NUL

// Enabled channels by instrument channel number, in record order within one
// number. Built when the instrument is set up for the records (sorted only
// when they are not in ascending ID order already), so that a reply is only
// looked up. The instrument reports in scan-list order, which is ascending ID
// order, so the next lookup is tried right after the last match before any
// search.
class ChannelIndex {
 public:
  // A record that takes a reading of its channel, with how its value is made
  // from it: `softwareTc` for a thermocouple compensated here, `plain` for a
  // record that takes the reading as it stands (no compensation, scaling or
  // relative value), both from the record when the index is built.
  struct Entry {
    uint16_t index;
    bool softwareTc;
    bool plain;
  };

  void Build(uint16_t count, const ChannelRecord* records) {
    records_ = records;
    count_ = count;
    found_.clear();
    found_.reserve(count);
    bool sorted = true;
    for (uint16_t i = 0; i < count; ++i) {
      const ChannelRecord& rec = records[i];
      if ((rec.flags & AnalogFlags::Enable) == 0) continue;
      const ChanDevSpecific d = ChanDev_Get(&rec);
      const bool tc = ChanDev_IsSoftwareTc(d);
      const bool scaled = (rec.flags & AnalogFlags::ScalingEnable) != 0 && rec.Type != TYPE_AO;
      const bool relative = rec.Type == TYPE_AI && (rec.flags & AnalogFlags::ReferenceEnable) != 0;
      if (!found_.empty() && found_.back().id > d.ID) sorted = false;
      found_.push_back(Found{d.ID, Entry{i, tc, !tc && !scaled && !relative}});
    }
    if (!sorted) std::sort(found_.begin(), found_.end());
    entries_.clear();
    runs_.clear();
    entries_.reserve(found_.size());
    for (const Found& f : found_) {
      if (runs_.empty() || runs_.back().id != f.id) runs_.push_back(Run{f.id, static_cast<uint32_t>(entries_.size()), 0});
      ++runs_.back().count;
      entries_.push_back(f.entry);
    }
    next_ = 0;
  }
  // Whether the index was built for these records.
  bool For(uint16_t count, const ChannelRecord* records) const {
    return records_ != nullptr && records_ == records && count_ == count;
  }
  // A new reply: the first reading is expected at the first channel.
  void Begin() { next_ = 0; }
  // The records whose ID is id, in record order.
  std::span<const Entry> Find(long id) {
    if (id < 0 || id > UINT16_MAX) return {};
    const Run* const begin = runs_.data();
    const Run* const end = begin + runs_.size();
    const Run* run = begin + next_;
    // Not the expected reading: that ID's run, by search.
    if (run == end || run->id != id) {
      run = std::lower_bound(begin, end, static_cast<uint16_t>(id), [](const Run& r, uint16_t v) { return r.id < v; });
      if (run == end || run->id != id) return {};
    }
    next_ = static_cast<size_t>(run - begin) + 1;
    return {entries_.data() + run->first, run->count};
  }

 private:
  struct Found {
    uint16_t id;
    Entry entry;
    bool operator<(const Found& o) const { return id != o.id ? id < o.id : entry.index < o.entry.index; }
  };
  // The entries of one ID: entries_[first, first + count).
  struct Run {
    uint16_t id;
    uint32_t first;
    uint32_t count;
  };
  std::vector<Found> found_;  // kept for the next build
  std::vector<Entry> entries_;
  std::vector<Run> runs_;     // ascending ID
  size_t next_ = 0;           // the run where the next reading is expected
  const ChannelRecord* records_ = nullptr;
  uint16_t count_ = 0;
};

// The index of the records the instrument was last set up for.
ChannelIndex g_index;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

const char* SkipSpace(const char* p, const char* end) {
  while (p < end && IsSpace(*p)) ++p;
  return p;
}

// True when a number that does not fit a float is too small rather than too
// large: read as a double it is below 1, or (beyond the double range too) its
// exponent is negative.
bool IsUnderflow(const char* p, const char* end) {
  double d = 0;
  auto r = std::from_chars(p, end, d);
  if (r.ec == std::errc()) return std::fabs(d) < 1.0;
  for (const char* q = p; q < r.ptr; ++q)
    if (*q == 'e' || *q == 'E') return q + 1 < r.ptr && q[1] == '-';
  return false;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The powers of ten that a double holds exactly.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The usual reading ("+1.23456789E-02" without its sign): digits, a point
// with digits, an exponent. When its digits make an integer m below 2^53 and
// its value is m times or over an exactly held power of ten, one double
// operation gives the double nearest the text. The float nearest that double
// is the float nearest the text, as std::from_chars reads it, unless the
// double lies exactly halfway between two floats (then the text may lie on
// either side). Returns the end of the number, or nullptr for any other text
// and for a double halfway between floats: those are left to from_chars.
const char* ReadUsualNumber(const char* p, const char* end, float* v) {
  constexpr uint64_t kLimit = uint64_t{1} << 53;
  uint64_t m = 0;
  int fraction = 0;
  const char* q = p;
  auto digits = [&](bool after) {
    const char* first = q;
    for (; q < end && IsDigit(*q); ++q) {
      m = m * 10 + static_cast<uint64_t>(*q - '0');
      if (m >= kLimit) return false;
      if (after) ++fraction;
    }
    return q != first;
  };
  if (!digits(false)) return nullptr;
  if (q < end && *q == '.') {
    ++q;
    if (!digits(true)) return nullptr;
  }
  int exponent = 0;
  if (q < end && (*q == 'e' || *q == 'E')) {
    const char* e = q + 1;
    bool negative = false;
    if (e < end && (*e == '+' || *e == '-')) negative = *e++ == '-';
    if (e == end || !IsDigit(*e)) return nullptr;
    for (; e < end && IsDigit(*e); ++e) {
      exponent = exponent * 10 + (*e - '0');
      if (exponent > 400) return nullptr;
    }
    if (negative) exponent = -exponent;
    q = e;
  }
  const int scale = exponent - fraction;
  if (scale < -22 || scale > 22) return nullptr;
  const double d = static_cast<double>(m);
  const double x = scale < 0 ? d / kExactPowers[-scale] : d * kExactPowers[scale];
  // The 29 bits a float does not keep, in a double of the float's normal range.
  constexpr uint64_t kDropped = (uint64_t{1} << 29) - 1;
  if ((std::bit_cast<uint64_t>(x) & kDropped) == uint64_t{1} << 28) return nullptr;
  *v = static_cast<float>(x);
  return q;
}

// One number of a pair, "%f"-like: optional blanks and sign, C locale.
// *overload is set for a value beyond the float range; a value too small for
// a float is that small number (0 or a denormal), not an overload.
const char* ParseValue(const char* p, const char* end, float* v, bool* overload) {
  p = SkipSpace(p, end);
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (p < end && (*p == '+' || *p == '-')) return nullptr;
  if (const char* q = ReadUsualNumber(p, end, v)) {
    if (negative) *v = -*v;
    return q;
  }
  auto r = std::from_chars(p, end, *v);
  if (r.ec == std::errc::result_out_of_range) {
    if (IsUnderflow(p, end)) {
      double d = 0;
      std::from_chars(p, end, d);
      *v = static_cast<float>(d);
    } else {
      *v = std::numeric_limits<float>::infinity();
      *overload = true;
    }
  } else if (r.ec != std::errc()) {
    return nullptr;
  }
  if (negative) *v = -*v;
  return r.ptr;
}

// The channel number of a pair, "%d"-like.
const char* ParseChannel(const char* p, const char* end, long* ch) {
  p = SkipSpace(p, end);
  if (p < end && *p == '+') ++p;
  if (p < end && (*p == '+' || *p == '-')) return nullptr;
  auto r = std::from_chars(p, end, *ch);
  if (r.ec != std::errc()) return nullptr;
  return r.ptr;
}

// Reads the pair at p: "value,channel". Returns the position after the
// channel number, or nullptr when the text there is not a pair.
const char* ParsePair(const char* p, const char* end, float* v, long* ch, bool* overload) {
  *overload = false;
  p = ParseValue(p, end, v, overload);
  if (p == nullptr || p >= end || *p != ',') return nullptr;
  p = ParseChannel(p + 1, end, ch);
  if (p == nullptr) return nullptr;
  if (!std::isfinite(*v) || std::fabs(*v) >= SCPI_OVERLOAD) *overload = true;
  return SkipSpace(p, end);
}

// Stores a reading into a record that takes it as it stands.
inline void StorePlain(uint16_t i, float v, bool overload, uint32_t status[], float values[]) {
  values[i] = v;
  status[i] = overload ? (status[i] | STATUS_BAD) : (status[i] & ~STATUS_BAD);
}

// Stores one reading into channel i and converts it.
void StoreReading(const ScanReadInfo& info, uint16_t count, uint16_t i, bool softwareTc, float v, bool overload,
                  ChannelRecord* records, uint32_t status[], float values[]) {
  const ChannelRecord& rec = records[i];
  status[i] &= ~STATUS_BAD;
  values[i] = v;
  if (overload) {
    // The instrument's overload value is no measurement.
    status[i] |= STATUS_BAD;
    return;
  }
  if (softwareTc) Tc_ColdJunctionComp(info, count, i, records, status, values);
  if ((rec.flags & AnalogFlags::ScalingEnable) != 0 && rec.Type != TYPE_AO) {
    values[i] = Val_Multiply(values[i], rec.analog.Gain);
    values[i] = Val_Add(values[i], rec.analog.Offset);
  }
  if (rec.Type == TYPE_AI && (rec.flags & AnalogFlags::ReferenceEnable) != 0 && info.initialValues != nullptr &&
      i < info.initialCount) {
    values[i] = Val_Subtract(values[i], info.initialValues[i]);
  }
  // A reading below the overload value can still leave the float range after
  // gain and offset: infinity or NaN is no value.
  if (!std::isfinite(values[i])) status[i] |= STATUS_BAD;
}

// A reply that is not a readable block: the log text, error 13 (invalid
// data) for the caller's report, and -1.
int BadReply(const char* text) {
  Debug_PrintText(text);
  platform::SetLastError(platform::ERR_INVALID_DATA);
  return -1;
}

// After a read that brought `readings`: 0, or -1 (error number 1460) when a
// started scan has brought nothing for longer than its interval allows.
int CheckReadingAge(long readings) {
  const Clock::time_point now = Clock::now();
  if (!g_clock.scanning) return 0;
  if (readings > 0 || !g_clock.started) {
    g_clock.started = true;
    g_clock.last = now;
    return 0;
  }
  const long long allowed = 2LL * g_clock.intervalMs + SCPI_READING_MARGIN_MS;
  const long long age = std::chrono::duration_cast<std::chrono::milliseconds>(now - g_clock.last).count();
  if (age <= allowed) return 0;
  Debug_Print("No reading for %lld ms\r\n", age);
  platform::SetLastError(platform::ERR_TIMEOUT);
  return -1;
}

}  // namespace

void Scpi_SetReadInfo(const ScanReadInfo& info) { g_info = info; }

void Scpi_IndexChannels(uint16_t count, const ChannelRecord* records) { g_index.Build(count, records); }

void Scpi_ExpectReadings(bool scanning, uint32_t intervalMs) { g_clock = ReadingClock{scanning, intervalMs}; }

const ScanReadInfo& Scpi_GetReadInfo() { return g_info; }

// Parses one definite-length block "#<n><length><data>" and stores its pairs.
int Scpi_ParseReadings(const char* reply, const ScanReadInfo& info, uint16_t count, ChannelRecord* records,
                       uint32_t status[], float values[]) {
  if (reply[0] != '#') {
    return BadReply("No #\r\n");
  }
  const unsigned n = static_cast<unsigned char>(reply[1]) - static_cast<unsigned>('0');
  if (n > 9) {
    return BadReply("Size too big\r\n");
  }
  // n length digits, all of them digits (n = 0 is no definite length).
  char digits[LENGTH_TEXT] = {};
  unsigned k = 0;
  for (; k < n && reply[2 + k] >= '0' && reply[2 + k] <= '9'; ++k) digits[k] = reply[2 + k];
  if (n == 0 || k < n) {
    return BadReply("Cant parse for length\r\n");
  }
  const size_t declared = std::strtoul(digits, nullptr, 10);
  const char* data = reply + 2 + n;
  const size_t available = std::strlen(data);
  // The block holds exactly the declared bytes; only the line end may follow.
  if (available < declared || SkipSpace(data + declared, data + available) != data + available) {
    return BadReply("Block length mismatch\r\n");
  }
  const char* end = data + declared;
  if (SkipSpace(data, end) == end) {
    Debug_Print("Empty response from device\r\n");
    return 0;
  }
  Debug_Print("%.*s\r\n", static_cast<int>(declared), data);

  // Records the set-up did not index (a caller of its own) are indexed here.
  thread_local ChannelIndex own;
  ChannelIndex& index = g_index.For(count, records) ? g_index : own;
  if (&index == &own) own.Build(count, records);
  index.Begin();
  int readings = 0;
  const char* p = data;
  for (;;) {
    float v;
    long ch;
    bool overload;
    const char* next = ParsePair(p, end, &v, &ch, &overload);
    if (next == nullptr || (next < end && *next != ',')) {
      return BadReply("Cant parse for value:id\r\n");
    }
    ++readings;
    for (const ChannelIndex::Entry& e : index.Find(ch)) {
      if (e.plain) StorePlain(e.index, v, overload, status, values);
      else StoreReading(info, count, e.index, e.softwareTc, v, overload, records, status, values);
    }
    if (next == end) break;
    p = next + 1;
  }
  return readings;
}

// Asks for the stored readings until a reply holds fewer than were asked for.
int Scpi_ReadScan(DeviceConfig*, uint16_t count, ChannelRecord* records, uint32_t status[], float values[]) {
  static const std::string command = "R? " + std::to_string(SCPI_READ_MAX_COUNT);
  char buffer[SCPI_READ_BUFFER];
  long total = 0;
  for (int request = 0; request < MAX_REQUESTS; ++request) {
    if (Comm_Write(command.c_str(), static_cast<int>(command.size())) < 0) {
      Debug_Print("Write failed\r\n");
      return -1;
    }
    // Comm_Read zeroes the whole buffer before it stores the reply.
    if (Comm_Read(buffer, sizeof buffer) < 0) {
      Debug_Print("Read failed\r\n");
      return -1;
    }
    const int n = Scpi_ParseReadings(buffer, g_info, count, records, status, values);
    if (n < 0) return -1;
    total += n;
    if (n < SCPI_READ_MAX_COUNT) break;
  }
  Scpi_MarkRefused(count, status);  // refused at the set-up: bad whatever was read
  return CheckReadingAge(total);
}
