// The tool's built-in message table, built at compile time from its data file.
#include <array>

#include "mendkit/mendkit.h"

namespace {

struct Row {
  int number;
  const char* text;
};

constexpr Row kRows[] = {
#define MENDKIT_TEXT(number, text) {number, text},
#include "mendkit_texts.inc"
#undef MENDKIT_TEXT
};

using Texts = std::array<const char*, MENDKIT_MESSAGE_COUNT + 2>;

consteval Texts Build() {
  Texts texts{};
  for (const Row& row : kRows) {
    // A number outside the table or given twice stops the build.
    if (row.number < 1 || row.number > MENDKIT_MESSAGE_COUNT) throw "message number out of range";
    if (texts[row.number] != nullptr) throw "message number given twice";
    texts[row.number] = row.text;
  }
  return texts;
}

constinit const Texts MsgTable = Build();

MessageTable BuiltInMsgTable = {"mendkit", "2.0", "en", "", MENDKIT_MESSAGE_COUNT, MsgTable.data()};

}  // namespace

extern "C" MessageTable* mendkitGetBuiltInMsgTable(void) { return &BuiltInMsgTable; }
