/*
 * Escapes text and attribute values through one copying loop driven by two lookup tables, one per
 * context. The tables leave bytes from 0x80 up at 0, so multi-byte UTF-8 sequences pass through
 * unchanged.
 */
#include "escape.h"

#include <array>
#include <cstdint>

namespace kelxml::detail {
namespace {

// Per byte: the replacement's index in kReplacements + 1, or 0 to copy.
struct Table {
  std::array<std::uint8_t, 256> text{};
  std::array<std::uint8_t, 256> attribute{};
};

constexpr std::string_view kReplacements[] = {"&amp;", "&lt;",  "&gt;",   "&quot;",
                                              "&apos;", "&#9;", "&#10;", "&#13;"};

constexpr Table MakeTable() {
  Table t;
  // These numbers are positions in kReplacements plus one, so the array's order and this function
  // must change together.
  t.text['&'] = t.attribute['&'] = 1;
  t.text['<'] = t.attribute['<'] = 2;
  t.text['>'] = t.attribute['>'] = 3;
  t.attribute['"'] = 4;
  t.attribute['\''] = 5;
  t.attribute['\t'] = 6;
  t.attribute['\n'] = 7;
  t.text['\r'] = t.attribute['\r'] = 8;
  return t;
}
constexpr Table kTable = MakeTable();

// Copies runs that need no escaping in one append each.
void Append(std::string_view s, const std::array<std::uint8_t, 256>& table, std::string& out) {
  // Start of the bytes not yet copied: for "a<b" the loop appends "a" and "&lt;", and the final
  // append adds "b".
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::uint8_t r = table[static_cast<unsigned char>(s[i])];
    if (r == 0) continue;
    out.append(s.data() + run, i - run);
    out.append(kReplacements[r - 1]);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

}  // namespace

void AppendEscapedText(std::string_view text, std::string& out) { Append(text, kTable.text, out); }

void AppendEscapedAttribute(std::string_view value, std::string& out) {
  Append(value, kTable.attribute, out);
}

}  // namespace kelxml::detail
