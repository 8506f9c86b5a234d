// The words of one console line, split at blanks and tabs. A line may hold
// a password, so its words are kept as carefully as the line: the list is
// sized for every word before the first goes in (no word is moved to a new
// buffer, leaving its old copy to be freed as it was), each word is built
// where it stays, and every word is wiped when the list goes.
#pragma once
#include <string>
#include <vector>

namespace arbolithd {

// Clears the text where it lies, then empties it.
void Wipe(std::string& text);

class ConsoleWords {
 public:
  explicit ConsoleWords(const std::string& line);
  ~ConsoleWords();
  ConsoleWords(const ConsoleWords&) = delete;
  ConsoleWords& operator=(const ConsoleWords&) = delete;

  const std::vector<std::string>& list() const { return words_; }

 private:
  std::vector<std::string> words_;
};

}  // namespace arbolithd
