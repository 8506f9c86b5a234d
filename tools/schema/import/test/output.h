// Recording of the access layer's output lines in the tests.
#pragma once
#include <string>
#include <vector>

namespace importtest {

struct Line {
  int message;
  std::vector<std::string> args;  // numbers in decimal, UTF-16 texts as UTF-8
};

// Installs the recorder (and clears what it holds).
void RecordOutput();
const std::vector<Line>& Lines();
std::vector<int> Messages();
// Arguments of every line with this message, in order.
std::vector<std::string> ArgsOf(int message);

}  // namespace importtest
