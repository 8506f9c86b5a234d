// What the merge tool's runs say, as the tests over /SOAP read them: its
// texts from the tool's own table, the end every run must have, and the
// target tree's items of its merge and graft requests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "suite_fixture.h"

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

// The target tree's items of a merge or graft request: SRCTREE, its
// administrator "admin.TOrg" and `password`.
inline std::string TargetTreeItems(const std::string& password) {
  return "<GRAFTOR:targetTreeName>SRCTREE</GRAFTOR:targetTreeName>"
         "<GRAFTOR:targetTreeUser>admin.TOrg</GRAFTOR:targetTreeUser>"
         "<GRAFTOR:targetTreeUserPassword>" +
         password + "</GRAFTOR:targetTreeUserPassword>";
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
