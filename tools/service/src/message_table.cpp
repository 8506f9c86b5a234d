// The tool's built-in message table, built at compile time from its data file.
#include <array>

#include "svckit/svckit.h"

namespace {

struct Row {
  int number;
  const char* text;
};

constexpr Row kRows[] = {
#define SVCKIT_TEXT(number, text) {number, text},
#include "svckit_texts.inc"
#undef SVCKIT_TEXT
};

using Texts = std::array<const char*, SVCKIT_MESSAGE_COUNT + 2>;

consteval Texts Build() {
  Texts texts{};
  for (const Row& row : kRows) {
    // A number outside the table or given twice stops the build.
    if (row.number < 1 || row.number > SVCKIT_MESSAGE_COUNT) throw "message number out of range";
    if (texts[row.number] != nullptr) throw "message number given twice";
    texts[row.number] = row.text;
  }
  for (int n = 1; n <= SVCKIT_MESSAGE_COUNT; ++n) {
    if (texts[n] == nullptr) throw "message missing";
  }
  return texts;
}

constinit const Texts MsgTable = Build();

MessageTable BuiltInMsgTable = {"svckit", "2.0", "en", "", SVCKIT_MESSAGE_COUNT,
                                MsgTable.data()};

}  // namespace

extern "C" MessageTable* svckitGetBuiltInMsgTable(void) { return &BuiltInMsgTable; }
