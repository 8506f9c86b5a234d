#include "text_rules.h"

#include <array>
#include <cstdint>

namespace kelxml::detail {
namespace {

constexpr char32_t kBad = 0xFFFFFFFF;

// Decodes one UTF-8 sequence at s[i], advancing i; kBad for overlong forms,
// surrogates, values above U+10FFFF and truncated or stray bytes.
char32_t Decode(std::string_view s, std::size_t& i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kBad;
  }
  if (s.size() - i < len) return kBad;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return kBad;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kBad;
  i += len;
  return cp;
}

bool IsChar(char32_t c) noexcept {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

constexpr bool IsNameStart(char32_t c) noexcept {
  if (c < 0x80) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
  }
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}

constexpr bool IsNameChar(char32_t c) noexcept {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

}  // namespace

bool IsXmlText(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {  // the common case, one byte at a time without decoding
      if (b < 0x20 && b != 0x9 && b != 0xA && b != 0xD) return false;
      ++i;
      continue;
    }
    const char32_t c = Decode(s, i);
    if (c == kBad || !IsChar(c)) return false;
  }
  return true;
}

namespace {

// ASCII bytes by what they may be in a name: every element and attribute name
// a writer writes is checked, nearly always all ASCII.
enum : std::uint8_t { kNotName = 0, kNameChar = 1, kNameStart = 2 };

constexpr std::array<std::uint8_t, 128> MakeAsciiNameTable() {
  std::array<std::uint8_t, 128> t{};
  for (char32_t c = 0; c < 128; ++c) {
    t[c] = IsNameStart(c) ? kNameStart : IsNameChar(c) ? kNameChar : kNotName;
  }
  return t;
}
constexpr std::array<std::uint8_t, 128> kAsciiName = MakeAsciiNameTable();

}  // namespace

bool IsXmlName(std::string_view s) noexcept {
  if (s.empty()) return false;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const std::uint8_t kind = kAsciiName[b];
      if (kind == kNotName || (i == 0 && kind != kNameStart)) return false;
      ++i;
      continue;
    }
    const bool first = i == 0;
    const char32_t c = Decode(s, i);
    if (c == kBad || !(first ? IsNameStart(c) : IsNameChar(c))) return false;
  }
  return true;
}

bool IsQualifiedName(std::string_view s) noexcept {
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return IsXmlName(s);
  if (colon == 0 || s.find(':', colon + 1) != std::string_view::npos) return false;
  // Each part must be a Name of its own: the local part cannot start with a digit.
  return IsXmlName(s.substr(0, colon)) && IsXmlName(s.substr(colon + 1));
}

}  // namespace kelxml::detail
