// DSsprintf: printf-style formatting with optional "[n]" argument positions,
// as message texts write them ("%x[2]").
#include "tree/codes.h"
#include "tree/dsutil.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kMaxArgs = 32;

// What an argument is read as.
enum class Kind { None, Int, Long, LongLong, Unsigned, ULong, ULongLong, Text };

// One conversion found in the format. DSsprintf copies the text between one end and the next start
// unchanged.
struct Conversion {
  size_t start, end;  // the bytes of the format it replaces
  std::string form;   // for snprintf, built only from characters checked one by one
  int arg = 0;        // 1-based; 0 for "%%"
  Kind kind = Kind::None;
};

// One argument as read: signed kinds are held in i, unsigned ones in u and text in s.
struct Value {
  Kind kind = Kind::None;
  long long i = 0;
  unsigned long long u = 0;
  const char* s = nullptr;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Parses the format; false for anything not allowed.
bool parse(const char* f, std::vector<Conversion>* out, Kind (&kinds)[kMaxArgs + 1], int* maxArg) {
  // The argument the last conversion took; "%%" takes none and leaves it alone.
  int previous = 0;
  *maxArg = 0;
  for (size_t i = 0; f[i];) {
    if (f[i] != '%') {
      ++i;
      continue;
    }
    Conversion c;
    c.start = i++;
    if (f[i] == '%') {
      c.end = ++i;
      c.form = "%%";
      out->push_back(c);
      continue;
    }
    std::string conversion = "%";
    while (f[i] && std::strchr("-0+# ", f[i])) conversion += f[i++];
    for (int n = 0; isDigit(f[i]); ++n) {
      // Three digits at most, here and in the precision, also bound the output: with a sign or
      // prefix a number stays near 1000 characters and fits the 1100-byte buffer of
      // appendFormatted.
      if (n == 3) return false;  // a width beyond 999 is no width
      conversion += f[i++];
    }
    if (f[i] == '.') {
      conversion += f[i++];
      for (int n = 0; isDigit(f[i]); ++n) {
        if (n == 3) return false;
        conversion += f[i++];
      }
    }
    int longs = 0;
    // A third "l" is left to be taken as the conversion letter, which the switch refuses, as it
    // does "*" and "n".
    while (f[i] == 'l' && longs < 2) {
      conversion += f[i++];
      ++longs;
    }
    char letter = f[i];
    if (!letter) return false;
    ++i;
    switch (letter) {
      case 'd':
      case 'i':
        c.kind = longs == 0 ? Kind::Int : longs == 1 ? Kind::Long : Kind::LongLong;
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        c.kind = longs == 0 ? Kind::Unsigned : longs == 1 ? Kind::ULong : Kind::ULongLong;
        break;
      case 'c':
        if (longs) return false;
        // A char passed through "..." arrives promoted to int.
        c.kind = Kind::Int;
        break;
      case 's':
        if (longs) return false;
        c.kind = Kind::Text;
        break;
      default:
        return false;
    }
    conversion += letter;
    // Without a position a conversion takes the argument after the last one used, so "%s[2] %d[1]
    // %s" uses arguments 2, 1 and 2.
    c.arg = previous + 1;
    // "[n]" names the argument; anything else after the letter is text.
    if (f[i] == '[' && isDigit(f[i + 1])) {
      size_t j = i + 1;
      int n = 0;
      while (isDigit(f[j])) {
        // Once n is above the limit it stops growing, so a long run of digits can't overflow it.
        if (n <= kMaxArgs) n = n * 10 + (f[j] - '0');
        ++j;
      }
      // With no closing bracket i stays put, and the "[" is copied as text.
      if (f[j] == ']') {
        if (n < 1 || n > kMaxArgs) return false;
        c.arg = n;
        i = j + 1;
      }
    }
    if (c.arg > kMaxArgs) return false;
    // An argument may be used more than once but is read only once, so its uses must agree on the
    // kind: "%d[1] %x[1]" is refused.
    if (kinds[c.arg] != Kind::None && kinds[c.arg] != c.kind) return false;
    kinds[c.arg] = c.kind;
    if (c.arg > *maxArg) *maxArg = c.arg;
    previous = c.arg;
    c.form = conversion;
    c.end = i;
    out->push_back(c);
  }
  // A gap is refused because an argument of unknown type can't be stepped over: "%d[2]" alone says
  // nothing about argument 1.
  for (int a = 1; a <= *maxArg; ++a)
    if (kinds[a] == Kind::None) return false;
  return true;
}

bool appendFormatted(std::string* out, const Conversion& c, const Value& v) {
  char formatted[1100];
  int n = 0;
  const char* conversion = c.form.c_str();
  switch (c.kind) {
    case Kind::Int:
      n = std::snprintf(formatted, sizeof formatted, conversion, static_cast<int>(v.i));
      break;
    case Kind::Long:
      n = std::snprintf(formatted, sizeof formatted, conversion, static_cast<long>(v.i));
      break;
    case Kind::LongLong:
      n = std::snprintf(formatted, sizeof formatted, conversion, v.i);
      break;
    case Kind::Unsigned:
      n = std::snprintf(formatted, sizeof formatted, conversion, static_cast<unsigned>(v.u));
      break;
    case Kind::ULong:
      n = std::snprintf(formatted, sizeof formatted, conversion, static_cast<unsigned long>(v.u));
      break;
    case Kind::ULongLong:
      n = std::snprintf(formatted, sizeof formatted, conversion, v.u);
      break;
    case Kind::Text: {
      // A text may be longer than the fixed buffer: format it directly.
      const char* s = v.s ? v.s : "(null)";
      // The first call only measures; the second writes into a string of that length plus one for
      // the terminator, which is then dropped.
      int len = std::snprintf(nullptr, 0, conversion, s);
      if (len < 0) return false;
      std::string text(static_cast<size_t>(len) + 1, '\0');
      std::snprintf(text.data(), text.size(), conversion, s);
      text.pop_back();
      *out += text;
      return true;
    }
    // Only "%%" has this kind.
    case Kind::None:
      *out += '%';
      return true;
  }
  // snprintf returns the length it wanted, so a result that reaches the buffer size means the text
  // was cut.
  if (n < 0 || static_cast<size_t>(n) >= sizeof formatted) return false;
  out->append(formatted, static_cast<size_t>(n));
  return true;
}

}  // namespace

// Parses the whole format before touching an argument, reads the arguments in order, then joins
// literal text and formatted values. Returns the length without the terminator, or an error code.
// Once the buffer and format are accepted, a failure leaves the buffer an empty string, since the
// result is copied only when it fits whole.
extern "C" int DSsprintf(char* buffer, size_t size, const char* format, ...) {
  if (!buffer || size == 0 || !format) return DS_ERR_BAD_ARGUMENT;
  buffer[0] = '\0';
  std::vector<Conversion> conversions;
  Kind kinds[kMaxArgs + 1] = {};
  int maxArg = 0;
  try {
    if (!parse(format, &conversions, kinds, &maxArg)) return DS_ERR_INVALID;
    // The arguments are read once, in order, each as its conversions say.
    Value values[kMaxArgs + 1];
    va_list ap;
    va_start(ap, format);
    // parse has made sure that each position up to maxArg has a kind, so every va_arg names a
    // definite type.
    for (int a = 1; a <= maxArg; ++a) {
      Value& v = values[a];
      v.kind = kinds[a];
      switch (kinds[a]) {
        case Kind::Int: v.i = va_arg(ap, int); break;
        case Kind::Long: v.i = va_arg(ap, long); break;
        case Kind::LongLong: v.i = va_arg(ap, long long); break;
        case Kind::Unsigned: v.u = va_arg(ap, unsigned); break;
        case Kind::ULong: v.u = va_arg(ap, unsigned long); break;
        case Kind::ULongLong: v.u = va_arg(ap, unsigned long long); break;
        case Kind::Text: v.s = va_arg(ap, const char*); break;
        case Kind::None: break;
      }
    }
    va_end(ap);

    std::string text;
    size_t at = 0;
    for (const Conversion& c : conversions) {
      text.append(format + at, c.start - at);
      // For "%%" this passes values[0], which no argument fills and which is not looked at.
      if (!appendFormatted(&text, c, values[c.arg])) return DS_ERR_INVALID;
      at = c.end;
    }
    text.append(format + at);
    if (text.size() + 1 > size) return DS_ERR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
  } catch (...) {
    buffer[0] = '\0';
    return DS_ERR_NO_MEMORY;
  }
}
