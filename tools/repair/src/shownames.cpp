/*
 * Shortens names for display and converts UTF-16 text to the local code page. Both cutting
 * functions return text within the limit unchanged and otherwise keep a prefix plus three dots,
 * moving the cut back so that no character is split. They need kept to be no larger than longest,
 * or the cut could index past the text.
 */
#include "shownames.h"

#include <vector>

#include "agentaccess/helpers.h"

namespace mendkit {

namespace {

constexpr char16_t kDots[] = u"...";
// Bytes of one UTF-16 unit at most in the local code page.
constexpr size_t kBytesPerUnit = 4;

bool IsTrailSurrogate(uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
bool IsContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::u16string CutName(const uint16_t* name, size_t longest, size_t kept) {
  std::u16string whole;
  for (const uint16_t* p = name; p != nullptr && *p != 0; ++p) whole.push_back(static_cast<char16_t>(*p));
  if (whole.size() <= longest) return whole;
  size_t keep = kept;
  if (keep > 0 && IsTrailSurrogate(whole[keep])) --keep;
  return whole.substr(0, keep) + kDots;
}

std::string LocalText(const uint16_t* text) {
  size_t units = 0;
  while (text != nullptr && text[units] != 0) ++units;
  std::vector<char> out(units * kBytesPerUnit + 1, '\0');
  // Null text and a failed conversion both give an empty string.
  if (text == nullptr || CUnicodeToLocal(0, text, out.size(), out.data()) != 0) return {};
  return std::string(out.data());
}

std::string LocalText(const char16_t* text) {
  return LocalText(reinterpret_cast<const uint16_t*>(text));
}

std::string CutLocalText(const std::string& text, size_t longest, size_t kept) {
  if (text.size() <= longest) return text;
  // With a three-byte UTF-8 character at bytes 9 to 11 and kept 11, keep steps back to 9 and the
  // whole character is dropped.
  size_t keep = kept;
  while (keep > 0 && IsContinuationByte(text[keep])) --keep;
  return text.substr(0, keep) + "...";
}

}  // namespace mendkit
