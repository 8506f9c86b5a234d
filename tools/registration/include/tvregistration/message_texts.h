// A tool's built-in message table as data: rows of (number, text) from the
// tool's data file, checked and laid out at compile time in the slots that
// MessageTable expects (slot 0 and the slot after the last stay empty). A
// number outside 1..Count or given twice stops the build; so does a missing
// one, unless the table may have gaps.
#pragma once

#include <array>
#include <cstddef>

namespace tvreg {

struct TextRow {
  int number;
  const char* text;
};

template <int Count>
using MessageTexts = std::array<const char*, Count + 2>;

template <int Count, size_t N>
consteval MessageTexts<Count> BuildMessageTexts(const TextRow (&rows)[N], bool gaps = false) {
  MessageTexts<Count> texts{};
  for (const TextRow& row : rows) {
    if (row.number < 1 || row.number > Count) throw "message number out of range";
    if (texts[row.number] != nullptr) throw "message number given twice";
    texts[row.number] = row.text;
  }
  for (int n = 1; n <= Count && !gaps; ++n) {
    if (texts[n] == nullptr) throw "message missing";
  }
  return texts;
}

}  // namespace tvreg
