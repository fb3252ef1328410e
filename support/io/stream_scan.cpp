// Formatted input of the stream layer: its own scanning engine, reading a
// callback stream's buffer byte by byte through the buffer engine and giving
// back what it looked at but did not accept. The stored sizes are the
// platform's (long, size_t, ptrdiff_t and pointers 64 bits, wchar_t 32 bits,
// long double for L), so that no value is cut short and no neighbour of a
// caller's variable is overwritten.
#include <cctype>
#include <climits>
#include <cstddef>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "support/io/stream.h"

namespace {

// Walks a scanf format once and turns buffered stream bytes into stored values. stream_fscanf
// packs its arguments for stream_vfscanf, which finds and locks the stream; stream_scan then
// builds one Scanner, whose Run hands each conversion to a method for numbers, characters or
// strings. These methods read ahead, give back what does not belong, take their destination from
// the shared argument list and report a Step, from which Run decides whether to go on and what to
// return. Floating-point text is gathered by stream_scan_float, which reads the stream directly,
// so the Scanner adds its length to the byte count afterwards.
constexpr int kFieldMax = 512;

// Width of the destination of an integer conversion; Default is int. For other conversions Run
// reads Long as "wide" (%ls, %lc, %l[) or as double (%lf).
enum class Size { Default, Char, Short, Long, LongLong, Intmax, Ptrdiff, SizeT, Pointer };

// One scan: the input position, the counters and the arguments.
class Scanner {
 public:
  // Works on its own copy of the argument list, so the caller's va_list does not move. The copy
  // must be ended exactly once, which is why a Scanner cannot be copied.
  Scanner(CallbackStream* s, va_list args) : s_(s) { va_copy(args_, args); }
  ~Scanner() { va_end(args_); }
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  int Run(const char* format);

 private:
  // Next goes on with the format. Matching means the next input does not fit, and Run returns the
  // assignments so far. Input means the text ended or a multibyte sequence was bad, and Run
  // returns -1 if no conversion had been finished.
  enum class Step { Next, Matching, Input };

  // Get and Unget keep consumed_ equal to the net number of bytes taken, which %n reports. Code
  // that reads the stream by another route has to adjust consumed_ itself, as Floating and Chars
  // do.
  int Get() {
    const int c = stream_getc_fast(s_);
    if (c != EOF) consumed_++;
    return c;
  }
  void Unget(int c) {
    if (c == EOF) return;
    stream_unget(c, s_);
    consumed_--;
  }
  // No byte buffered and the refill fails.
  bool AtEnd() { return s_->readCount <= 0 && stream_refill(s_) != 0; }
  // Skips white space; false at end of input.
  bool SkipSpace() {
    for (;;) {
      const int c = Get();
      if (c == EOF) return false;
      if (!isspace(c)) {
        // The first byte that is not white space goes back, so the conversion that follows sees
        // it.
        Unget(c);
        return true;
      }
    }
  }
  void StoreInt(Size size, uint64_t v);
  Step Integer(int base, bool isUnsigned, Size size, int width, bool suppress);
  Step Floating(int width, bool suppress, bool isDouble, bool isLongDouble);
  Step Chars(int width, bool suppress, bool wide);
  Step String(int width, bool suppress, bool wide, const bool* set);
  // A wide character: 1 read (its bytes in bytes/nBytes), 0 at end of input
  // before it, -1 on an invalid or unfinished sequence.
  int WideChar(wchar_t* wc, unsigned char* bytes, int* nBytes);
  void UngetBytes(const unsigned char* bytes, int n) {
    // Last byte first, so that the stream yields them again in their original order.
    for (int i = n - 1; i >= 0; i--) Unget(bytes[i]);
  }

  CallbackStream* s_;
  va_list args_;
  // Values stored, the normal result of a scan. Suppressed conversions and %n do not count here.
  int assigned_ = 0;
  // Finished conversions, suppressed ones included. It decides between -1 and assigned_ at end of
  // input: "%*d %d" on the text "5" returns 0, because the suppressed 5 was converted.
  int converted_ = 0;
  long consumed_ = 0;
};

// Takes the next pointer from the argument list, so it must run once for each unsuppressed integer
// conversion and not at all for a suppressed one; otherwise later conversions would store through
// the wrong pointers. Signed values arrive as their 64-bit two's complement pattern, and the cast
// keeps the low bits: 300 stored through %hhd becomes 44.
void Scanner::StoreInt(Size size, uint64_t v) {
  void* p = va_arg(args_, void*);
  switch (size) {
    case Size::Char: *static_cast<signed char*>(p) = static_cast<signed char>(v); break;
    case Size::Short: *static_cast<short*>(p) = static_cast<short>(v); break;
    case Size::Long: *static_cast<long*>(p) = static_cast<long>(v); break;
    case Size::LongLong: *static_cast<long long*>(p) = static_cast<long long>(v); break;
    case Size::Intmax: *static_cast<intmax_t*>(p) = static_cast<intmax_t>(v); break;
    case Size::Ptrdiff: *static_cast<ptrdiff_t*>(p) = static_cast<ptrdiff_t>(v); break;
    case Size::SizeT: *static_cast<size_t*>(p) = static_cast<size_t>(v); break;
    case Size::Pointer: *static_cast<void**>(p) = reinterpret_cast<void*>(static_cast<uintptr_t>(v)); break;
    case Size::Default: *static_cast<int*>(p) = static_cast<int>(v); break;
  }
}

// Gathers the bytes that can continue a number in the base (0: taken from
// the text), converts them in 64 bits and stores them cut to the argument.
Scanner::Step Scanner::Integer(int base, bool isUnsigned, Size size, int width, bool suppress) {
  // Without a width, or with one above 512, at most 512 bytes are gathered, so the text and its
  // NUL always fit in the buffer.
  const int max = width == 0 || width > kFieldMax ? kFieldMax : width;
  char text[kFieldMax + 1];
  int len = 0;
  int signLen = 0;
  bool digit = false;
  // True while an "x" may still follow a leading 0: from the start for base 16, and for base 0
  // once that 0 has been seen.
  bool prefixOk = base == 16;
  while (len < max) {
    const int c = Get();
    if (c == EOF) break;
    bool take = false;
    if ((c == '+' || c == '-') && len == 0) {
      take = true;
      signLen = 1;
    } else if (c == '0') {
      if (base == 0 && !digit) {
        // With %i a leading 0 selects octal for now; an "x" right after it changes that to 16. So
        // "010" gives 8, "0x10" gives 16, and "08" stops before the 8 and gives 0.
        base = 8;
        prefixOk = true;
      }
      take = digit = true;
    } else if (c >= '1' && c <= '7') {
      if (base == 0) base = 10;
      take = digit = true;
    } else if (c == '8' || c == '9') {
      if (base != 8) {
        if (base == 0) base = 10;
        take = digit = true;
      }
    } else if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
      // The "x" is accepted only directly after the first 0, with or without a sign: in "-0x1f"
      // signLen is 1, len is 2 and text[1] is the 0. In "00x1" the scan stops at the x.
      if (base == 16) take = digit = true;
    } else if ((c == 'x' || c == 'X') && prefixOk && len == signLen + 1 && text[signLen] == '0') {
      base = 16;
      prefixOk = false;
      take = true;
    }
    if (!take) {
      Unget(c);
      break;
    }
    text[len++] = static_cast<char>(c);
  }
  if (!digit) {
    // Without a digit the text can hold nothing but a single sign, so giving back one byte
    // restores the input.
    if (len > 0) Unget(static_cast<unsigned char>(text[len - 1]));
    return Step::Matching;
  }
  // "0x" with no hex digit after it counts as the number 0. The byte that stopped the loop has
  // already gone back, so the x now lands in front of it.
  if (text[len - 1] == 'x' || text[len - 1] == 'X') Unget(static_cast<unsigned char>(text[--len]));
  text[len] = '\0';
  if (base == 0) base = 10;
  converted_++;
  if (suppress) return Step::Next;
  // An out-of-range number makes strtoll or strtoull set ERANGE and return a 64-bit limit; the
  // caller's errno is kept as it was. A value that fits 64 bits but not the destination is cut:
  // 4294967297 read with %d stores 1.
  const int saved = errno;
  const uint64_t v = isUnsigned ? std::strtoull(text, nullptr, base)
                                : static_cast<uint64_t>(std::strtoll(text, nullptr, base));
  errno = saved;
  StoreInt(size, v);
  assigned_++;
  return Step::Next;
}

Scanner::Step Scanner::Floating(int width, bool suppress, bool isDouble, bool isLongDouble) {
  const int max = width == 0 || width > kFieldMax ? kFieldMax : width;
  char text[kFieldMax + 1];
  // The limit passed is text + max, and the closing NUL may land on that very position, hence the
  // extra byte in the array.
  const int len = stream_scan_float(s_, text, text + max);
  if (len == 0) return Step::Matching;
  // stream_scan_float bypasses Get and has already given back its surplus, so the length it
  // returns is exactly what was consumed.
  consumed_ += len;
  converted_++;
  if (suppress) return Step::Next;
  const int saved = errno;
  void* p = va_arg(args_, void*);
  if (isLongDouble)
    *static_cast<long double*>(p) = std::strtold(text, nullptr);
  else if (isDouble)
    *static_cast<double*>(p) = std::strtod(text, nullptr);
  else
    *static_cast<float*>(p) = std::strtof(text, nullptr);
  errno = saved;
  assigned_++;
  return Step::Next;
}

// Feeds mbrtowc one byte at a time, with state carrying the unfinished sequence, so no byte beyond
// the character is read. The bytes are kept so that String can give back a character it does not
// accept.
int Scanner::WideChar(wchar_t* wc, unsigned char* bytes, int* nBytes) {
  std::mbstate_t state{};
  const int max = static_cast<int>(MB_CUR_MAX);
  *nBytes = 0;
  while (*nBytes < max) {
    const int c = Get();
    if (c == EOF) return *nBytes == 0 ? 0 : -1;
    bytes[(*nBytes)++] = static_cast<unsigned char>(c);
    const char b = static_cast<char>(c);
    const size_t r = std::mbrtowc(wc, &b, 1, &state);
    // The sequence is valid so far but incomplete; the next byte is needed.
    if (r == static_cast<size_t>(-2)) continue;
    if (r == static_cast<size_t>(-1)) return -1;
    return 1;
  }
  return -1;
}

// %c and %lc: width characters (default 1); fewer at end of input count.
Scanner::Step Scanner::Chars(int width, bool suppress, bool wide) {
  // Width 0 stands for "none given". No terminating NUL is added on any path, so the destination
  // needs room for just width characters.
  if (width == 0) width = 1;
  if (wide) {
    wchar_t* out = suppress ? nullptr : va_arg(args_, wchar_t*);
    int n = 0;
    for (; n < width; n++) {
      wchar_t wc;
      unsigned char bytes[MB_LEN_MAX];
      int nb;
      const int r = WideChar(&wc, bytes, &nb);
      if (r < 0) {
        s_->flags |= STREAM_ERROR;
        return Step::Input;
      }
      if (r == 0) break;
      if (out != nullptr) out[n] = wc;
    }
    if (n == 0) return Step::Input;
  } else if (suppress) {
    int n = 0;
    while (n < width && Get() != EOF) n++;
    if (n == 0) return Step::Input;
  } else {
    const size_t n = stream_read_items(va_arg(args_, char*), 1, static_cast<size_t>(width), s_);
    if (n == 0) return Step::Input;
    // The block read does not pass through Get, so its bytes are counted here.
    consumed_ += static_cast<long>(n);
  }
  converted_++;
  if (!suppress) assigned_++;
  return Step::Next;
}

// %s (set NULL: up to white space) and %[ (while members of set).
Scanner::Step Scanner::String(int width, bool suppress, bool wide, const bool* set) {
  // Without a width the length is bounded only by the input, so the destination must hold the
  // longest expected text; with one it needs width + 1 characters, because the NUL is not part of
  // the width.
  const long max = width == 0 ? LONG_MAX : width;
  long n = 0;
  if (wide) {
    wchar_t* out = suppress ? nullptr : va_arg(args_, wchar_t*);
    while (n < max) {
      wchar_t wc;
      unsigned char bytes[MB_LEN_MAX];
      int nb;
      const int r = WideChar(&wc, bytes, &nb);
      if (r < 0) {
        s_->flags |= STREAM_ERROR;
        return Step::Input;
      }
      if (r == 0) break;
      bool stop;
      if (set == nullptr) {
        stop = iswspace(static_cast<wint_t>(wc)) != 0;
      } else {
        const int b = wctob(static_cast<wint_t>(wc));
        stop = b != EOF && !set[static_cast<unsigned char>(b)];
      }
      if (stop) {
        // The whole character goes back, not just its last byte, so the next conversion starts on
        // a character boundary.
        UngetBytes(bytes, nb);
        break;
      }
      if (out != nullptr) out[n] = wc;
      n++;
    }
    if (n == 0 && set != nullptr) return Step::Matching;
    if (out != nullptr) out[n] = L'\0';
  } else {
    char* out = suppress ? nullptr : va_arg(args_, char*);
    while (n < max) {
      const int c = Get();
      if (c == EOF) break;
      if (set == nullptr ? isspace(c) != 0 : !set[c]) {
        Unget(c);
        break;
      }
      if (out != nullptr) out[n] = static_cast<char>(c);
      n++;
    }
    // A scanset must accept at least one character; on this failure nothing is stored, not even
    // the NUL.
    if (n == 0 && set != nullptr) return Step::Matching;
    if (out != nullptr) out[n] = '\0';
  }
  converted_++;
  if (!suppress) assigned_++;
  return Step::Next;
}

// Reads a scanset from just after "[" (or "[^"); returns the format position
// after its closing "]", or the end of the format.
const char* ReadSet(const char* p, bool set[256]) {
  bool negate = false;
  if (*p == '^') {
    negate = true;
    p++;
  }
  bool member[256] = {};
  int prev = -1;
  if (*p != '\0') {  // the first character is always a member, even ] or -
    prev = static_cast<unsigned char>(*p++);
    member[prev] = true;
  }
  while (*p != '\0' && *p != ']') {
    const int c = static_cast<unsigned char>(*p++);
    // A "-" makes a range only between two characters in ascending order; just before "]" or at
    // the end of the format it is an ordinary member. "a-c" adds a, b and c.
    if (c == '-' && prev >= 0 && *p != '\0' && *p != ']' && static_cast<unsigned char>(*p) >= prev) {
      const int hi = static_cast<unsigned char>(*p++);
      for (int b = prev; b <= hi; b++) member[b] = true;
      // The upper end can begin another range: "a-c-e" covers a to e.
      prev = hi;
    } else {
      member[c] = true;
      prev = c;
    }
  }
  if (*p == ']') p++;
  for (int b = 0; b < 256; b++) set[b] = member[b] != negate;
  return p;
}

// Returns the number of assignments, or -1 when input fails before any conversion was finished or
// the format ends inside a conversion.
int Scanner::Run(const char* format) {
  const char* p = format;
  for (;;) {
    const unsigned char fc = static_cast<unsigned char>(*p);
    if (fc == '\0') return assigned_;
    if (isspace(fc)) {
      p++;
      // The result is ignored on purpose: white space in the format also matches no input at all,
      // so end of input is no failure here.
      SkipSpace();
      continue;
    }
    Step step = Step::Next;
    if (fc != '%' || p[1] == '%') {
      p += fc == '%' ? 2 : 1;
      const int c = Get();
      if (c == EOF) {
        step = Step::Input;
      } else if (c != fc) {
        Unget(c);
        step = Step::Matching;
      }
    } else {
      p++;
      bool suppress = false;
      int width = 0;
      Size size = Size::Default;
      bool bigL = false;
      for (;; p++) {
        const char m = *p;
        if (m == '\0') return -1;
        if (m == '*') {
          suppress = true;
        } else if (m >= '0' && m <= '9') {
          // Stops growing once it exceeds 512000, so that a long row of digits cannot overflow the
          // int.
          width = width > kFieldMax * 1000 ? width : width * 10 + (m - '0');
        } else if (m == 'h') {
          // A second h turns Short into Char, and likewise a second l below turns Long into
          // LongLong.
          size = size == Size::Short ? Size::Char : Size::Short;
        } else if (m == 'l') {
          size = size == Size::Long ? Size::LongLong : Size::Long;
        } else if (m == 'q') {
          size = Size::LongLong;
        } else if (m == 'L') {
          bigL = true;
          size = Size::LongLong;
        } else if (m == 'j') {
          size = Size::Intmax;
        } else if (m == 't') {
          size = Size::Ptrdiff;
        } else if (m == 'z') {
          size = Size::SizeT;
        } else {
          break;
        }
      }
      const char conv = *p++;
      // Handled before the end-of-input test, because %n reads nothing and must work there too. On
      // the text "  42", "%d%n" stores 4, since skipped white space counts.
      if (conv == 'n') {
        converted_++;
        if (!suppress) StoreInt(size == Size::Default ? Size::Default : size, static_cast<uint64_t>(consumed_));
        continue;
      }
      bool set[256];
      bool noSkip = conv == 'c' || conv == 'C' || conv == '[';
      bool known = true;
      // The set has to be read before any input is touched, because it also moves p past the
      // closing "]".
      if (conv == '[') p = ReadSet(p, set);
      switch (conv) {
        case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': case 'p':
        case 'a': case 'A': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
        case 's': case 'S': case 'c': case 'C': case '[':
          break;
        default:
          known = false;
      }
      if (!known) return assigned_;
      // %c and %[ take white space as data, so for them only the end of input is checked; the
      // others must also find a byte that is not white space.
      if (AtEnd() || (!noSkip && !SkipSpace())) {
        step = Step::Input;
      } else {
        const bool wide = size == Size::Long || conv == 'S' || conv == 'C';
        switch (conv) {
          case 'd': step = Integer(10, false, size, width, suppress); break;
          case 'i': step = Integer(0, false, size, width, suppress); break;
          case 'o': step = Integer(8, true, size, width, suppress); break;
          case 'u': step = Integer(10, true, size, width, suppress); break;
          case 'x': case 'X': step = Integer(16, true, size, width, suppress); break;
          case 'p': step = Integer(16, true, Size::Pointer, width, suppress); break;
          case 's': case 'S': step = String(width, suppress, wide, nullptr); break;
          case '[': step = String(width, suppress, wide, set); break;
          case 'c': case 'C': step = Chars(width, suppress, wide); break;
          // The switch above has let only known letters through, so what is left here is a
          // floating-point conversion: float by default, double with l, long double with L.
          default: step = Floating(width, suppress, size == Size::Long, bigL); break;
        }
      }
    }
    if (step == Step::Matching) return assigned_;
    if (step == Step::Input) return converted_ == 0 ? -1 : assigned_;
  }
}

}  // namespace

// The longest prefix of the input that is a complete number; every byte read
// after it is given back, last first.
int stream_scan_float(CallbackStream* s, char* buf, char* end) {
  // The state says what may come next. n counts the bytes taken, and good is the length of the
  // longest complete number among them. On "1.5e+x" five bytes are taken while good stays 3; x, +
  // and e go back and the result is "1.5".
  enum State { Start, AfterSign, Inf, Nan, AfterZero, Digits, Fraction, ExpSign, ExpDigits, Done };
  // Taken from the current locale because strtod and its relatives, which convert the text later,
  // expect the same character.
  const char point = localeconv()->decimal_point[0];
  const long max = end - buf;
  long n = 0;
  long good = 0;
  bool hex = false;
  bool digit = false;
  int letters = 0;
  State state = Start;
  while (n < max && state != Done) {
    const int c = stream_getc_fast(s);
    if (c == EOF) break;
    const int lc = tolower(c);
    bool take = false;
    // With again set, the same byte is examined once more in the new state, so optional parts such
    // as the sign can be passed over without reading.
    for (bool again = true; again;) {
      again = false;
      switch (state) {
        case Start:
          if (c == '+' || c == '-') {
            take = true;
            state = AfterSign;
          } else {
            state = AfterSign;
            again = true;
          }
          break;
        case AfterSign:
          if (c == '0') {
            take = digit = true;
            good = n + 1;
            state = AfterZero;
          } else if (lc == 'i') {
            take = true;
            state = Inf;
          } else if (lc == 'n') {
            take = true;
            state = Nan;
          } else {
            state = Digits;
            again = true;
          }
          break;
        case Inf:
          if (letters < 7 && lc == "nfinity"[letters]) {
            take = true;
            letters++;
            // "inf" and "infinity" are both complete; for "infin" the last two letters go back.
            if (letters == 2 || letters == 7) good = n + 1;
            if (letters == 7) state = Done;
          }
          break;
        case Nan:
          if (letters == 0 && lc == 'a') {
            take = true;
          } else if (letters == 1 && lc == 'n') {
            take = true;
            good = n + 1;
          } else if (letters == 2 && c == '(') {
            take = true;
          } else if (letters >= 3 && (isalnum(c) || c == '_')) {
            take = true;
            letters = 3;
            break;
          } else if (letters >= 3 && c == ')') {
            take = true;
            good = n + 1;
            state = Done;
          }
          // letters goes from 0 to 3 over "an(" and then stays, so the text in the parentheses may
          // have any length. Until the ")" arrives good still marks the plain "nan".
          if (take && letters < 3) letters++;
          break;
        case AfterZero:
          if (lc == 'x') {
            take = hex = true;
            // "0x" alone is not a number, so a hex digit is needed before a point or exponent can
            // count. Until then good covers only the 0, and "0xg" yields "0".
            digit = false;
            state = Digits;
          } else {
            state = Digits;
            again = true;
          }
          break;
        case Digits:
          if (hex ? isxdigit(c) : isdigit(c)) {
            take = digit = true;
            good = n + 1;
          } else if (c == point) {
            take = true;
            // A point after a digit completes a number, as in "5."; a leading point needs a digit
            // after it, so "." alone gives length 0.
            if (digit) good = n + 1;
            state = Fraction;
          } else {
            state = Fraction;
            again = true;
          }
          break;
        case Fraction:
          if (hex ? isxdigit(c) : isdigit(c)) {
            take = digit = true;
            good = n + 1;
          } else if (digit && lc == (hex ? 'p' : 'e')) {
            take = true;
            state = ExpSign;
          }
          break;
        case ExpSign:
          if (c == '+' || c == '-') {
            take = true;
            state = ExpDigits;
          } else {
            state = ExpDigits;
            again = true;
          }
          break;
        case ExpDigits:
          // Decimal digits even for a hex number, whose p exponent is written in decimal.
          if (isdigit(c)) {
            take = true;
            good = n + 1;
          }
          break;
        case Done:
          break;
      }
    }
    if (!take) {
      stream_unget(c, s);
      break;
    }
    buf[n++] = static_cast<char>(c);
  }
  for (long i = n - 1; i >= good; i--) stream_unget(static_cast<unsigned char>(buf[i]), s);
  buf[good] = '\0';
  return static_cast<int>(good);
}

// Takes no lock of its own; stream_vfscanf holds the stream's lock around this call.
int stream_scan(CallbackStream* s, const char* format, va_list args) {
  Scanner scanner(s, args);
  return scanner.Run(format);
}

int stream_vfscanf(FILE* f, const char* format, va_list args) {
  CallbackStream* s = stream_lookup(f);
  // A FILE that is not a callback stream gives -1 with nothing read; unlike stream_vfprintf, there
  // is no fallback to the C library.
  if (s == nullptr) return -1;
  stream_lock(s);
  const int r = stream_scan(s, format, args);
  stream_unlock(s);
  return r;
}

int stream_fscanf(FILE* f, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int r = stream_vfscanf(f, format, args);
  va_end(args);
  return r;
}
