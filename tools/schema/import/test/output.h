// Recording of the access layer's output lines in the tests.
#pragma once
#include <string>
#include <vector>

namespace importtest {

struct Line {
  int message;
  std::vector<std::string> args;  // numbers in decimal, UTF-16 texts as UTF-8
};

// Installs the recorder (and clears what it holds, and a cancel set below).
void RecordOutput();
// Cancels the run (QuitNow) as the `nth` line (from 1) of `message` is
// recorded, as a user's cancel arriving while that line is shown.
void CancelAtLine(int message, size_t nth);
const std::vector<Line>& Lines();
std::vector<int> Messages();
// Arguments of every line with this message, in order.
std::vector<std::string> ArgsOf(int message);

}  // namespace importtest
