#include "value_syntax.h"

#include <cstdint>
#include <string_view>

#include "tree/codes.h"

namespace treeagent {

namespace {

uint32_t Word(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A text at data[at..]: its units up to and with the terminator. Sets
// *units (without the terminator) and *end (past the terminator); false
// when no terminator lies within size or the bytes are not whole units.
bool Text(const uint8_t* data, size_t size, size_t at, size_t* units, size_t* end) {
  for (size_t i = at; i + 1 < size; i += 2) {
    if (data[i] == 0 && data[i + 1] == 0) {
      *units = (i - at) / 2;
      *end = i + 2;
      return true;
    }
  }
  return false;
}

bool Bounded(uint32_t upper) { return upper != 0 && upper != 0xFFFFFFFFu; }

bool InBounds(uint64_t n, uint32_t upper, uint32_t lower) {
  return !Bounded(upper) || (n >= lower && n <= upper);
}

// A single text that fills the value exactly; `allowed` tests each unit.
template <typename Allowed>
bool OneText(const uint8_t* data, size_t size, size_t* units, Allowed allowed) {
  size_t end;
  if (!Text(data, size, 0, units, &end) || end != size) return false;
  for (size_t i = 0; i < *units; ++i)
    if (!allowed(char16_t(data[2 * i] | data[2 * i + 1] << 8))) return false;
  return true;
}

bool Printable(char16_t c) {
  if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'))
    return true;
  for (char16_t p : std::u16string_view(u" '()+,-./:=?"))
    if (c == p) return true;
  return false;
}

// One to `most` texts, one after the other, filling the value.
bool Texts(const uint8_t* data, size_t size, size_t most) {
  size_t at = 0, n = 0;
  while (at < size) {
    size_t units, end;
    if (++n > most || !Text(data, size, at, &units, &end)) return false;
    at = end;
  }
  return n > 0;
}

// A referral at data[at..]: count, then addresses at 4-byte boundaries
// counted from the referral's start. *end is past the last address.
bool Referral(const uint8_t* data, size_t size, size_t at, size_t* end) {
  if (size - at < 4) return false;
  uint32_t count = Word(data + at);
  size_t pos = at + 4;
  for (uint32_t i = 0; i < count; ++i) {
    pos = at + ((pos - at + 3) & ~size_t(3));
    if (pos > size || size - pos < 8) return false;
    uint32_t length = Word(data + pos + 4);
    pos += 8;
    if (length > size - pos) return false;
    pos += length;
  }
  *end = pos;
  return true;
}

// The value's exact size for the fixed-size syntaxes, 0 for the others.
size_t FixedSize(uint32_t syntax) {
  switch (syntax) {
    case 1: case 7: case 8: case 20: case 22: case 24: case 27: return 4;
    case 19: case 23: case 26: return 8;
    case 17: case 25: return 12;
    default: return 0;
  }
}

}  // namespace

size_t ReferralSize(const uint8_t* data, size_t size, size_t at) {
  size_t end;
  if (!data || at > size || !Referral(data, size, at, &end)) return 0;
  return end - at;
}

bool SyntaxKnown(uint32_t syntax) { return syntax <= kHighestSyntax; }

bool SyntaxSingleValued(uint32_t syntax) { return syntax == 7 || syntax == 21; }

bool SyntaxCanName(uint32_t syntax) {
  return (syntax >= 2 && syntax <= 5) || syntax == 10;
}

int ValidateValue(uint32_t syntax, uint32_t upper, uint32_t lower, const uint8_t* data,
                  size_t size) {
  if (!SyntaxKnown(syntax) || (size && !data)) return DS_ERR_BAD_ARGUMENT;
  if (size_t fixed = FixedSize(syntax)) {
    if (size != fixed) return kSyntaxViolation;
    uint32_t v = Word(data);
    if (syntax == 7 && v > 1) return kSyntaxViolation;
    if ((syntax == 8 || syntax == 22 || syntax == 27) && !InBounds(v, upper, lower))
      return kSyntaxViolation;
    return 0;
  }
  size_t units = 0, end = 0;
  switch (syntax) {
    case 0: case 21:
      return 0;
    case 9:
      return InBounds(size, upper, lower) ? 0 : kSyntaxViolation;
    case 2: case 3: case 10:
      if (!OneText(data, size, &units, [](char16_t) { return true; })) return kSyntaxViolation;
      return InBounds(units, upper, lower) ? 0 : kSyntaxViolation;
    case 4:
      if (!OneText(data, size, &units, Printable)) return kSyntaxViolation;
      return InBounds(units, upper, lower) ? 0 : kSyntaxViolation;
    case 5:
      if (!OneText(data, size, &units,
                   [](char16_t c) { return c == u' ' || (c >= u'0' && c <= u'9'); }))
        return kSyntaxViolation;
      return InBounds(units, upper, lower) ? 0 : kSyntaxViolation;
    case 6:
      return Texts(data, size, SIZE_MAX) ? 0 : kSyntaxViolation;
    case 18:
      return Texts(data, size, 6) ? 0 : kSyntaxViolation;
    case 11:
      return Text(data, size, 0, &units, &end) ? 0 : kSyntaxViolation;
    case 12:
      return size >= 8 && Word(data + 4) == size - 8 ? 0 : kSyntaxViolation;
    case 13: {
      if (size < 4) return kSyntaxViolation;
      uint32_t count = Word(data);
      size_t at = 4;
      for (uint32_t i = 0; i < count; ++i) {
        if (size - at < 4) return kSyntaxViolation;
        uint32_t n = Word(data + at);
        at += 4;
        if (n > size - at) return kSyntaxViolation;
        at += n;
      }
      return at == size ? 0 : kSyntaxViolation;
    }
    case 14:
      return size >= 4 && Text(data, size, 4, &units, &end) && end == size ? 0
                                                                          : kSyntaxViolation;
    case 15:
      return size >= 8 && Text(data, size, 8, &units, &end) && end == size ? 0
                                                                          : kSyntaxViolation;
    case 16:
      // A removed ring member: its server's ID and type word alone.
      if (size == 8) return 0;
      // The referral's rounding and the writer's padding, both zero.
      if (size < 16 || !Referral(data, size, 16, &end) || size - end > 7) return kSyntaxViolation;
      for (size_t i = end; i < size; ++i)
        if (data[i]) return kSyntaxViolation;
      return 0;
    default:
      return kSyntaxViolation;
  }
}

}  // namespace treeagent
