// The positional formatter. Format texts come from catalogue files, which
// are data and may be wrong, so every placeholder is checked against the
// argument count and type letters before its argument is touched.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "kelintl/kelintl.h"
#include "utf.h"

namespace {

using kelintl::appendUcs2;
using kelintl::appendUtf8AsUcs2;

// The width is never negative, because a "-" is taken as a flag first. The index counts from 1, so
// its default of 0 names no argument.
struct Placeholder {
  bool leftAlign = false;
  bool zeroPad = false;
  int width = 0;
  char letter = 0;
  uint32_t index = 0;
  size_t length = 0;  // bytes after the "%"
};

// Parses [flags][width]letter[n] after a "%"; false when it is not one.
bool parsePlaceholder(const char* s, Placeholder& ph) {
  // For "%-08d[12]" s points at the "-", and the result is both flags, width 8, letter d, index 12
  // and length 8. After a false return ph may be partly filled and must be dropped.
  const char* p = s;
  for (;; ++p) {
    if (*p == '-') ph.leftAlign = true;
    else if (*p == '0') ph.zeroPad = true;
    else break;
  }
  int digits = 0;
  while (*p >= '0' && *p <= '9') {
    // Four digits cap the width at 9999, which bounds the padding that one placeholder can ask
    // for.
    if (++digits > 4) return false;
    ph.width = ph.width * 10 + (*p++ - '0');
  }
  // strchr also finds the NUL that ends its set, so a text that stops here needs the second test.
  if (!std::strchr("sUduxXlf", *p) || *p == '\0') return false;
  ph.letter = *p++;
  if (*p++ != '[') return false;
  digits = 0;
  uint64_t index = 0;
  while (*p >= '0' && *p <= '9') {
    // Nine digits fit in 32 bits, so the cast below loses nothing.
    if (++digits > 9) return false;
    index = index * 10 + static_cast<uint64_t>(*p++ - '0');
  }
  if (digits == 0 || *p++ != ']') return false;
  ph.index = static_cast<uint32_t>(index);
  ph.length = static_cast<size_t>(p - s);
  return true;
}

// renderArgument reads the argument of each of these types as a UTF-8 string.
bool isTextType(char t) { return t == 's' || t == 'c' || t == 'e' || t == 'm'; }
bool isIntegerType(char t) { return t == 'd' || t == 'l'; }

// Guards the casts in the render functions: a pair accepted here must be one they can read. The
// integer letters take either integer type, because renderNumber picks the size to read from the
// type and not from the letter.
bool compatible(char letter, char type) {
  switch (letter) {
    case 's': return isTextType(type);
    case 'U': return type == 'U';
    case 'd': case 'u': case 'x': case 'X': case 'l': return isIntegerType(type);
    case 'f': return type == 'f';
  }
  return false;
}

// Languages whose numbers use a decimal comma.
constexpr const char* kDecimalComma[] = {"bg", "cs", "da", "de", "el", "es", "fi", "fr", "hr",
                                         "hu", "id", "it", "nb", "nl", "no", "pl", "pt", "ro",
                                         "ru", "sk", "sl", "sv", "tr", "uk"};

// Only the first two letters count, in either case, so "de_AT" and "DE" both match "de". A null or
// shorter tag keeps the decimal point.
bool usesDecimalComma(const char* localeTag) {
  if (!localeTag || std::strlen(localeTag) < 2) return false;
  for (const char* lang : kDecimalComma) {
    if ((localeTag[0] | 0x20) == lang[0] && (localeTag[1] | 0x20) == lang[1]) return true;
  }
  return false;
}

// Room for the widest number without padding: "%f" of -DBL_MAX is 317
// characters.
constexpr size_t kWidestNumber = 320;

// printf into a buffer that holds the padded number whatever the width: the
// text is the number or the width, whichever is longer.
template <class Value>
std::string printNumber(const std::string& conversion, int width, Value value) {
  // The extra byte is for the NUL that snprintf writes; the resize below drops it again.
  std::string buf(static_cast<size_t>(width) + kWidestNumber + 1, '\0');
  int n = std::snprintf(buf.data(), buf.size(), conversion.c_str(), width, value);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

// Renders a number with printf, which also applies the width and flags.
std::string renderNumber(const Placeholder& ph, char type, const void* arg, bool decimalComma) {
  std::string conversion = "%";
  if (ph.leftAlign) conversion += '-';
  if (ph.zeroPad) conversion += '0';
  // The width goes in as an int argument through "*", so the conversion text holds only flags and
  // a letter.
  conversion += '*';
  if (ph.letter == 'f') {
    conversion += 'f';
    std::string s = printNumber(conversion, ph.width, *static_cast<const double*>(arg));
    if (decimalComma) {
      size_t dot = s.find('.');
      // Infinity and NaN print without a point, hence the test before the replacement.
      if (dot != std::string::npos) s[dot] = ',';
    }
    return s;
  }
  // The type letter decides how many bytes are read: "%l[1]" on a "d" argument reads 32 bits and
  // extends the sign.
  int64_t value = type == 'l' ? *static_cast<const int64_t*>(arg)
                              : static_cast<int64_t>(*static_cast<const int32_t*>(arg));
  // An unsigned or hexadecimal view of a 32-bit argument keeps its 32 bits.
  uint64_t bits = type == 'l' ? static_cast<uint64_t>(value)
                              : static_cast<uint64_t>(static_cast<uint32_t>(value));
  // With a 32-bit argument of -1, "d" prints -1 and "x" prints ffffffff, not sixteen digits.
  switch (ph.letter) {
    case 'd': case 'l':
      return printNumber(conversion + PRId64, ph.width, value);
    case 'u':
      return printNumber(conversion + PRIu64, ph.width, bits);
    case 'x':
      return printNumber(conversion + PRIx64, ph.width, bits);
    default:  // 'X'
      return printNumber(conversion + PRIX64, ph.width, bits);
  }
}

std::u16string renderArgument(const Placeholder& ph, char type, const void* arg,
                              bool decimalComma) {
  std::u16string value;
  if (ph.letter == 's' || ph.letter == 'U') {
    if (ph.letter == 's') {
      appendUtf8AsUcs2(value, static_cast<const char*>(arg));
    } else {
      for (auto u = static_cast<const KIUnit*>(arg); *u; ++u) value.push_back(static_cast<char16_t>(*u));
    }
    // Width counts UCS-2 units, not UTF-8 bytes: "Größe" fills a width of 5 although it takes 7
    // bytes. Longer text is never cut, and text is padded with blanks even when the zero flag is
    // set.
    if (value.size() < static_cast<size_t>(ph.width)) {
      std::u16string pad(static_cast<size_t>(ph.width) - value.size(), u' ');
      value = ph.leftAlign ? value + pad : pad + value;
    }
    return value;
  }
  std::string digits = renderNumber(ph, type, arg, decimalComma);
  for (char c : digits) value.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return value;
}

void appendXmlEscaped(std::u16string& out, const std::u16string& value) {
  for (char16_t c : value) {
    switch (c) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      case u'"': out += u"&quot;"; break;
      case u'\'': out += u"&apos;"; break;
      default: out.push_back(c);
    }
  }
}

// Appends the expanded text to out. An error returns at once and leaves the part built so far in
// out, so the caller must discard it.
int format(const char* localeTag, bool addXMLTags, const char* format, int argCount,
           const char* types, const void* const* args, std::u16string& out) {
  const bool decimalComma = usesDecimalComma(localeTag);
  auto p = reinterpret_cast<const unsigned char*>(format);
  while (*p) {
    if (*p != '%') {
      appendUcs2(out, kelintl::decodeUtf8(p));
      continue;
    }
    // Must come before the parser, which would reject the second "%" and let it be read again as a
    // new start.
    if (p[1] == '%') {
      out.push_back(u'%');
      p += 2;
      continue;
    }
    // A fresh object each round, since the parser adds digits to the width and never clears a
    // flag.
    Placeholder ph;
    // After a failed parse only the "%" is consumed; the rest is read again as ordinary text, so
    // "%5q" comes out unchanged.
    if (!parsePlaceholder(reinterpret_cast<const char*>(p + 1), ph)) {
      out.push_back(u'%');  // not a placeholder: the text stands as written
      ++p;
      continue;
    }
    // Zero is refused here because the lookups below subtract 1 from an unsigned index.
    if (ph.index == 0 || ph.index > static_cast<uint32_t>(argCount)) return KI_ERR_ARG_INDEX;
    char type = types[ph.index - 1];
    const void* arg = args[ph.index - 1];
    if (!arg || !compatible(ph.letter, type)) return KI_ERR_ARG_TYPE;
    std::u16string value = renderArgument(ph, type, arg, decimalComma);
    if (addXMLTags) {
      // The tag carries the argument number, so a translation may reorder its arguments: "%d[2]"
      // with the value 7 gives <arg n="2">7</arg>. Only the value is escaped, not the literal text
      // around it.
      out += u"<arg n=\"";
      for (char c : std::to_string(ph.index)) out.push_back(static_cast<char16_t>(c));
      out += u"\">";
      appendXmlEscaped(out, value);
      out += u"</arg>";
    } else {
      out += value;
    }
    p += 1 + ph.length;
  }
  return KI_SUCCESS;
}

}  // namespace

// On entry *units is the capacity of output including the terminator; on return it is the text
// length without it. A null output with *units at 0 is a way to ask for the length.
extern "C" int KIvpFormatString(const char* localeTag, int addXMLTags, uint64_t* units,
                                KIUnit* output, const char* formatText, int argCount,
                                const char* types, const void* const* args) {
  if (!units || !formatText || argCount < 0 || (argCount > 0 && (!types || !args)) ||
      (!output && *units > 0)) {
    return KI_ERR_BAD_PARAMETER;
  }
  // The text is built in full first, so a failure never leaves half of it in output.
  std::u16string text;
  try {
    int rc = format(localeTag, addXMLTags != 0, formatText, argCount, types, args, text);
    if (rc != KI_SUCCESS) {
      if (*units > 0) output[0] = 0;
      *units = 0;
      return rc;
    }
  } catch (const std::bad_alloc&) {
    // The exception must not cross the C interface; it is reported like any other failure, with an
    // empty text and a count of 0.
    if (*units > 0) output[0] = 0;
    *units = 0;
    return KI_ERR_NO_MEMORY;
  }
  uint64_t capacity = *units;
  *units = text.size();
  // A text of 5 units needs a capacity of 6. When it is too small, *units already holds the 5, so
  // the caller can retry with one more than that.
  if (text.size() + 1 > capacity) {
    if (capacity > 0) output[0] = 0;
    return KI_ERR_BUFFER_TOO_SMALL;
  }
  std::memcpy(output, text.data(), text.size() * sizeof(KIUnit));
  output[text.size()] = 0;
  return KI_SUCCESS;
}
