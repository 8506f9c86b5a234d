/*
 * Runs a whole local repair through the ordinary request path and turns its reply lines into an
 * outcome. Run sends the request, waits first for the end of the replies and then for the workers,
 * and only then parses the lines for the status and the error total. The hook table is installed
 * in SetUp and taken out in TearDown, so a run has to happen between the two.
 */
#include "repair_run.h"

#include <algorithm>

#include "tree/agent.h"

namespace mendtest {

namespace {

int ZeroMode(int) { return 0; }

}  // namespace

bool Outcome::Has(const std::string& line) const {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

size_t Outcome::Count(const std::string& prefix) const {
  return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.rfind(prefix, 0) == 0;
  }));
}

// Builds the line a reply should show. A placeholder is two characters, as in "found %d", which
// with "3" gives "M:found 3"; when a ']' follows the percent sign, everything up to and including
// it is replaced.
std::string M(int number, const std::string& arg) {
  std::string text = Text(number);
  size_t at = text.find('%');
  if (at != std::string::npos) {
    size_t end = text.find(']', at);
    text.replace(at, end == std::string::npos ? 2 : end - at + 1, arg);
  }
  return "M:" + text;
}

std::string Dump(const Outcome& o) {
  std::string all;
  for (const std::string& l : o.lines) all += l + "\n";
  return all;
}

void LocalRepairTest::SetUp() {
  ToolTest::SetUp();
  hooks_ = mendkit::DefaultLocalRepairHooks();
  hooks_.everyReplicaRepair = ZeroMode;
  mendkit::SetLocalRepairHooks(&hooks_);
  mail().AnswerYes();
}

void LocalRepairTest::TearDown() {
  // The installed pointer leads into this fixture object, so it must be withdrawn before the
  // object goes away.
  mendkit::SetLocalRepairHooks(nullptr);
  mendkit::mnlResetLDBFlags();
  // The next test starts on an open agent whatever a run left.
  uint32_t state = 0;
  DDSGetLocalAgentInfo(&state, nullptr);
  if (state != 1) EXPECT_EQ(DDSOpenLocalAgent(), 0);
  ToolTest::TearDown();
}

Outcome LocalRepairTest::Run(const Options& options) {
  Options request = options;
  request.emplace_back("MENDREL:Xclude", "");
  request.emplace_back("MENDREL:SkipDisk", "");
  Outcome out;
  EXPECT_EQ(Code(Request("kastrin.tulvane.mendrel.repairLocalDatabase", request)), 0);
  out.lines = mail().WaitForEnd(kClient);
  WaitForWorkers();
  // The status is expected on the last line but one. With fewer lines, or without the "S:" prefix
  // there, the status stays INT64_MIN.
  if (out.lines.size() >= 2) {
    const std::string& s = out.lines[out.lines.size() - 2];
    if (s.rfind("S:", 0) == 0) out.status = std::stoll(s.substr(2));
  }
  // An empty argument leaves just the text around the placeholder, which then serves as a prefix;
  // what follows it on the line is the number. If several lines match, the last one counts.
  const std::string total = M(487, "");
  for (const std::string& l : out.lines) {
    if (l.rfind(total, 0) == 0) out.errors = std::stol(l.substr(total.size()));
  }
  return out;
}

}  // namespace mendtest
