/*
 * Formats a text whose placeholders may name their arguments out of order, which plain printf does
 * not portably allow. Parse cuts the format into literal pieces and placeholders, each with a kind
 * and a position. FormatPositional then works in three passes: it settles one kind for each
 * position, reads the arguments in position order into an array of values, and writes the pieces
 * in text order. The passes must stay in that order, since a variable argument can be fetched only
 * once the types of those before it are known.
 */
#include "positional_format.h"

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

namespace verbarium {
namespace {

enum class Kind { None, Int, Long, LongLong, Text, Utf16, Double, Pointer };

struct Placeholder {
  // Goes to snprintf as the format, so it must match the type that the kind stands for.
  std::string printf;  // the placeholder as printf wants it, position removed
  char conversion = 0;
  Kind kind = Kind::None;
  int position = 0;
};

struct Piece {
  std::string literal;
  bool isPlaceholder = false;
  Placeholder placeholder;
};

// Sizes the value array in FormatPositional and limits the digits read for a position.
constexpr int kMaxPosition = 32;

// Names the type to fetch with va_arg, not the output style: d, x and c share Int because char and
// short arrive promoted to int.
Kind KindOf(char conversion, int longs) {
  switch (conversion) {
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'c':
      return longs == 0 ? Kind::Int : longs == 1 ? Kind::Long : Kind::LongLong;
    case 's': return Kind::Text;
    case 'U': return Kind::Utf16;
    case 'f': case 'e': case 'g': return Kind::Double;
    case 'p': return Kind::Pointer;
    default: return Kind::None;
  }
}

void AppendUtf8(const uint16_t* text, std::string* out) {
  // A null text adds nothing.
  for (; text && *text; ++text) {
    uint32_t c = *text;
    // Looking at text[1] is allowed because *text is not 0, so at least the terminator follows.
    if (c >= 0xD800 && c < 0xDC00 && text[1] >= 0xDC00 && text[1] < 0xE000) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, which takes the four-byte branch.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[1] - 0xDC00);
      ++text;
    }
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
}

// On false, pieces may be partly filled and must not be used.
bool Parse(const char* format, std::vector<Piece>* pieces) {
  int next = 1;
  std::string literal;
  for (const char* p = format; *p;) {
    if (*p != '%') { literal.push_back(*p++); continue; }
    if (p[1] == '%') { literal.push_back('%'); p += 2; continue; }
    const char* start = p++;
    while (*p && std::strchr("-+ #0", *p)) ++p;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '.') { ++p; while (*p >= '0' && *p <= '9') ++p; }
    int longs = 0;
    while (*p == 'l') { ++longs; ++p; }
    // h does not change the kind, since a short argument arrives as int.
    if (*p == 'h') ++p;
    Placeholder placeholder;
    placeholder.conversion = *p;
    placeholder.kind = KindOf(*p, longs);
    // A format that ends inside a placeholder also stops here, because the terminator has no kind;
    // p therefore never steps past the end.
    if (placeholder.kind == Kind::None || longs > 2) return false;
    ++p;
    // Copied before the position is read, so "%02d[2]" is kept as "%02d".
    placeholder.printf.assign(start, p);
    // printf has no such U conversion; the text is turned into UTF-8 first and printed with s.
    if (placeholder.conversion == 'U') placeholder.printf.back() = 's';
    if (*p == '[') {
      int position = 0;
      const char* q = p + 1;
      while (*q >= '0' && *q <= '9' && position <= kMaxPosition) position = position * 10 + (*q++ - '0');
      // The digit loop stops once the value passes kMaxPosition, so a long run of digits cannot
      // overflow the int and is refused here.
      if (*q != ']' || position < 1 || position > kMaxPosition) return false;
      placeholder.position = position;
      p = q + 1;
    } else {
      placeholder.position = next;
    }
    // Needed for placeholders without a position: one that follows "[32]" would be number 33 and
    // fall outside the value array.
    if (placeholder.position > kMaxPosition) return false;
    // Counting goes on from the last position used, so in "%s[2] %d" the %d takes argument 3.
    next = placeholder.position + 1;
    if (!literal.empty()) { pieces->push_back({literal, false, {}}); literal.clear(); }
    pieces->push_back({"", true, placeholder});
  }
  if (!literal.empty()) pieces->push_back({literal, false, {}});
  return true;
}

// Holds one fetched argument; kind tells which of the other fields is set.
struct Value {
  Kind kind = Kind::None;
  long long integer = 0;
  double real = 0;
  const void* pointer = nullptr;
};

}  // namespace

// out is cleared only after the format and the arguments have been accepted, so a refused format
// leaves it as it was.
bool FormatPositional(const char* format, va_list arguments, std::string* out) {
  std::vector<Piece> pieces;
  if (format == nullptr || !Parse(format, &pieces)) return false;
  Value values[kMaxPosition + 1];
  int highest = 0;
  for (const auto& piece : pieces) {
    if (!piece.isPlaceholder) continue;
    Value& v = values[piece.placeholder.position];
    // One position may appear twice if the kinds agree: "%d[1] %x[1]" is accepted, "%d[1] %s[1]"
    // is not.
    if (v.kind != Kind::None && v.kind != piece.placeholder.kind) return false;
    v.kind = piece.placeholder.kind;
    if (piece.placeholder.position > highest) highest = piece.placeholder.position;
  }
  va_list args;
  // Reads through a copy, so the caller's va_list is not advanced.
  va_copy(args, arguments);
  bool ok = true;
  for (int i = 1; i <= highest && ok; ++i) {
    Value& v = values[i];
    switch (v.kind) {
      case Kind::Int: v.integer = va_arg(args, int); break;
      case Kind::Long: v.integer = va_arg(args, long); break;
      case Kind::LongLong: v.integer = va_arg(args, long long); break;
      case Kind::Double: v.real = va_arg(args, double); break;
      case Kind::Text: case Kind::Utf16: case Kind::Pointer: v.pointer = va_arg(args, const void*); break;
      case Kind::None: ok = false; break;  // a gap: the types of later arguments are unknown
    }
  }
  va_end(args);
  if (!ok) return false;
  out->clear();
  char cell[512];
  for (const auto& piece : pieces) {
    if (!piece.isPlaceholder) { out->append(piece.literal); continue; }
    const Value& v = values[piece.placeholder.position];
    const char* f = piece.placeholder.printf.c_str();
    int n = 0;
    std::string utf8;
    switch (v.kind) {
      case Kind::Int:
        // The value was widened to long long for storage and must be narrowed again, because
        // snprintf expects exactly the type its format names.
        n = std::snprintf(cell, sizeof cell, f, static_cast<int>(v.integer));
        break;
      case Kind::Long:
        n = std::snprintf(cell, sizeof cell, f, static_cast<long>(v.integer));
        break;
      case Kind::LongLong: n = std::snprintf(cell, sizeof cell, f, v.integer); break;
      case Kind::Double: n = std::snprintf(cell, sizeof cell, f, v.real); break;
      case Kind::Pointer: n = std::snprintf(cell, sizeof cell, f, v.pointer); break;
      case Kind::Utf16:
      case Kind::Text: {
        // Texts can be longer than a cell: format them straight into the output.
        if (v.kind == Kind::Utf16) AppendUtf8(static_cast<const uint16_t*>(v.pointer), &utf8);
        const char* text = v.kind == Kind::Utf16 ? utf8.c_str()
                           : v.pointer           ? static_cast<const char*>(v.pointer)
                                                 : "(null)";
        // The first call only measures; the second writes into a string of that size plus one for
        // the terminator, which pop_back then removes.
        n = std::snprintf(nullptr, 0, f, text);
        if (n > 0) {
          std::string big(static_cast<size_t>(n) + 1, '\0');
          std::snprintf(big.data(), big.size(), f, text);
          big.pop_back();
          out->append(big);
        }
        // Skips the append after the switch, which would add bytes from cell that do not belong to
        // this text.
        continue;
      }
      case Kind::None: return false;
    }
    // snprintf reports the full length even when it had to cut, so "%600d" returns 600 while cell
    // holds 511 characters.
    if (n > 0) out->append(cell, std::min(static_cast<size_t>(n), sizeof cell - 1));
  }
  return true;
}

}  // namespace verbarium
