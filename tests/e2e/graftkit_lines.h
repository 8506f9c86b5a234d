// What the merge tool's runs say, as the tests over /SOAP read them: its
// texts from the tool's own table, the end every run must have, the target
// tree's items of its merge and graft requests, a run ended at a crash
// point, and the console lines the runs' tests plant and steer with.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "server.h"
#include "suite_fixture.h"
#include "tool_client.h"
#include "treestore/datadir.h"

#define GRAFTOR(name) "kastrin.tulvane.graftor." name

namespace e2e {

inline const std::map<int, std::string>& GraftkitTexts() {
  static const std::map<int, std::string> texts = {
#define GRAFTKIT_TEXT(number, text) {number, text},
#include "graftkit_texts.inc"
#undef GRAFTKIT_TEXT
  };
  return texts;
}

// The message line the run shows for a numbered text and its arguments.
inline std::string M(int number, const std::vector<std::string>& args = {}) {
  return MessageLine(GraftkitTexts(), number, args);
}

using Lines = std::vector<std::string>;

inline const char* const kTree = "TULVANE_TREE";
// The code of a run that stopped at its question, declined.
inline constexpr long kDeclined = -347156437;

// The target tree's items of a merge or graft request: SRCTREE, its
// administrator "admin.TOrg" and `password`.
inline std::string TargetTreeItems(const std::string& password) {
  return "<GRAFTOR:targetTreeName>SRCTREE</GRAFTOR:targetTreeName>"
         "<GRAFTOR:targetTreeUser>admin.TOrg</GRAFTOR:targetTreeUser>"
         "<GRAFTOR:targetTreeUserPassword>" +
         password + "</GRAFTOR:targetTreeUserPassword>";
}

// A console line the server answers with code 0 (`answer`, the start of
// the answer's line, then 0); the answer's line.
inline std::string Said(Server& server, const std::string& line, const std::string& answer) {
  const std::string said = server.Console(line, answer);
  EXPECT_NE(said.find(answer + "0"), std::string::npos) << line << ": " << said;
  return said;
}

// A password drawn afresh for a suite's target tree: 16 hexadecimal digits.
inline std::string DrawnPassword() {
  std::random_device random;
  std::string password;
  for (int i = 0; i < 16; ++i) password += "0123456789abcdef"[random() % 16];
  return password;
}

// A run of `method` answered Yes at its first question while the setting
// `crashPoint` arms one of the store's crash points: the server ends as a
// crash ends it, and starts again on its data without that setting.
inline void YesUntilTheCrashThenStartAgain(Server& server, ToolClient& c, const char* method,
                                           const std::string& items,
                                           const std::string& crashPoint) {
  const Immediate now = c.Call(method, items);
  ASSERT_TRUE(now.hasCode) << now.body;
  ASSERT_EQ(now.code, 0);
  ASSERT_TRUE(c.CollectUntilQuestion()) << c.failure();
  c.Answer(true);  // the server may end before it answers
  EXPECT_EQ(server.WaitExit(), treestore::kCrashExitCode) << server.out();
  std::erase(server.settings, crashPoint);
  StartAgain(server);
}

// A run's lines hold one end mark and one end.
inline void ExpectOneEnd(const Lines& lines) {
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind(M(747), 0) == 0; }),
            1)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.size() >= 4 && l.substr(l.size() - 4) == " END";
                          }),
            1)
      << ::testing::PrintToString(lines);
}

}  // namespace e2e
