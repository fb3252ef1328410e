// Reading the instrument's stored scans: "R?", the definite-length block,
// and the conversion of each reading into its channels' values.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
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
// number. Rebuilt for each reply (sorted only when the records are not in
// ascending ID order already); the storage is kept between calls. The
// instrument reports in scan-list order, which is ascending ID order, so the
// next lookup is tried right after the last match before any search.
class ChannelIndex {
 public:
  // Instrument channel ID, record index, and whether the record is a
  // thermocouple compensated here (read once per reply).
  struct Entry {
    uint16_t id;
    uint16_t index;
    bool softwareTc;
    bool operator<(const Entry& o) const { return id != o.id ? id < o.id : index < o.index; }
  };

  void Build(uint16_t count, const ChannelRecord* records) {
    entries_.clear();
    entries_.reserve(count);
    bool sorted = true;
    for (uint16_t i = 0; i < count; ++i) {
      if ((records[i].flags & AnalogFlags::Enable) == 0) continue;
      const ChanDevSpecific d = ChanDev_Get(&records[i]);
      if (!entries_.empty() && entries_.back().id > d.ID) sorted = false;
      entries_.push_back(Entry{d.ID, i, ChanDev_IsSoftwareTc(d)});
    }
    if (!sorted) std::sort(entries_.begin(), entries_.end());
    next_ = 0;
  }
  // The channels whose ID is id, as a range of (ID, index) pairs.
  std::pair<const Entry*, const Entry*> Find(long id) {
    if (id < 0 || id > UINT16_MAX) return {nullptr, nullptr};
    const Entry* const begin = entries_.data();
    const Entry* const end = begin + entries_.size();
    const Entry* lo = begin + next_;
    // Not the expected reading: the first entry of that ID, by search.
    if (lo == end || lo->id != id || (lo != begin && lo[-1].id == id))
      lo = std::lower_bound(begin, end, Entry{static_cast<uint16_t>(id), 0, false});
    const Entry* hi = lo;
    while (hi != end && hi->id == id) ++hi;
    next_ = static_cast<size_t>(hi - begin);
    return {lo, hi};
  }

 private:
  std::vector<Entry> entries_;
  size_t next_ = 0;  // where the next reading is expected
};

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

// One number of a pair, "%f"-like: optional blanks and sign, C locale.
// *overload is set for a value beyond the float range; a value too small for
// a float is that small number (0 or a denormal), not an overload.
const char* ParseValue(const char* p, const char* end, float* v, bool* overload) {
  p = SkipSpace(p, end);
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (p < end && (*p == '+' || *p == '-')) return nullptr;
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

  thread_local ChannelIndex index;
  index.Build(count, records);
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
    auto [first, last] = index.Find(ch);
    for (auto e = first; e != last; ++e)
      StoreReading(info, count, e->index, e->softwareTc, v, overload, records, status, values);
    if (next == end) break;
    p = next + 1;
  }
  return readings;
}

// Asks for the stored readings until a reply holds fewer than were asked for.
int Scpi_ReadScan(DeviceConfig*, uint16_t count, ChannelRecord* records, uint32_t status[], float values[]) {
  char command[16];
  std::snprintf(command, sizeof command, "R? %d", SCPI_READ_MAX_COUNT);
  char buffer[SCPI_READ_BUFFER];
  long total = 0;
  for (int request = 0; request < MAX_REQUESTS; ++request) {
    if (Comm_Write(command, static_cast<int>(std::strlen(command))) < 0) {
      Debug_Print("Write failed\r\n");
      return -1;
    }
    std::memset(buffer, 0, sizeof buffer);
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
