// The repair tool's lines as a client collects them, in English, from the
// tool's own message table: both repair suites compare runs against these.
// The suite's include path must hold the table (tools/repair/data).
#pragma once
#include <map>
#include <string>
#include <vector>

#include "netprobe_client.h"
#include "server.h"
#include "tool_client.h"

#define MENDREL(name) "kastrin.tulvane.mendrel." name

namespace e2e {

// The tool's English texts by number.
inline const std::map<int, std::string>& RepairTexts() {
  static const std::map<int, std::string> texts = {
#define MENDKIT_TEXT(number, text) {number, text},
#include "mendkit_texts.inc"
#undef MENDKIT_TEXT
  };
  return texts;
}

inline std::string M(int number, const std::vector<std::string>& args = {}) {
  return MessageLine(RepairTexts(), number, args);
}
inline std::string Q(int number) { return "Q:" + RepairTexts().at(number); }
inline const std::string kEnd = "M:*** END *** END";
inline const std::string kSucceeded = "S:0:" + RepairTexts().at(1652);
// A run that stopped at its question, declined ("common" catalogue's text).
inline const std::string kDeclined =
    "S:-347156437:The operation stopped at its question, which was answered No; it did nothing "
    "further.";

}  // namespace e2e
