// A tool's built-in message table, built at compile time from its data file
// of (number, text) rows: index n holds text n, the ends stay null.
#pragma once

#include <array>
#include <cstddef>

namespace tvreg {

struct TextRow {
  int number;
  const char* text;
};

// A number outside 1..Count or given twice stops the build; so does a gap
// when every number must have its text.
template <int Count, std::size_t Rows>
consteval std::array<const char*, Count + 2> BuildTexts(const TextRow (&rows)[Rows],
                                                         bool everyNumber) {
  std::array<const char*, Count + 2> texts{};
  for (const TextRow& row : rows) {
    if (row.number < 1 || row.number > Count) throw "message number out of range";
    if (texts[row.number] != nullptr) throw "message number given twice";
    texts[row.number] = row.text;
  }
  if (everyNumber) {
    for (int n = 1; n <= Count; ++n) {
      if (texts[n] == nullptr) throw "message missing";
    }
  }
  return texts;
}

}  // namespace tvreg
