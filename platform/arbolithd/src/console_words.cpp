/*
 * Splits a console line at blanks and tabs into words whose bytes are zeroed when their holder is
 * destroyed.
 */
#include "console_words.h"

#include <string.h>

#include <cstddef>

namespace arbolithd {

namespace {

constexpr char kBlanks[] = " \t";

// Calls `each(start, length)` for every word of the line, in order.
template <typename Each>
void ForEachWord(const std::string& line, Each each) {
  size_t at = 0;
  while ((at = line.find_first_not_of(kBlanks, at)) != std::string::npos) {
    size_t end = line.find_first_of(kBlanks, at);
    if (end == std::string::npos) end = line.size();
    each(at, end - at);
    at = end;
  }
}

}  // namespace

void Wipe(std::string& text) {
  // A plain memset before the text is dropped could be optimised away; explicit_bzero is not.
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

ConsoleWords::ConsoleWords(const std::string& line) {
  size_t count = 0;
  ForEachWord(line, [&count](size_t, size_t) { ++count; });
  // Counted first, so the vector never grows: moving short words would leave their characters
  // behind in freed memory.
  words_.reserve(count);
  ForEachWord(line, [this, &line](size_t at, size_t length) { words_.emplace_back(line, at, length); });
}

ConsoleWords::~ConsoleWords() {
  for (std::string& word : words_) Wipe(word);
}

}  // namespace arbolithd
