// The tool's built-in message table, built at compile time from its data file.
#include <array>

#include "schemakit/schemakit.h"

namespace {

struct Row {
  int number;
  const char* text;
};

constexpr Row kRows[] = {
#define SCHEMAKIT_TEXT(number, text) {number, text},
#include "schemakit_texts.inc"
#undef SCHEMAKIT_TEXT
};

using Texts = std::array<const char*, SCHEMAKIT_MESSAGE_COUNT + 2>;

consteval Texts Build() {
  Texts texts{};
  for (const Row& row : kRows) {
    // A number outside the table or given twice stops the build.
    if (row.number < 1 || row.number > SCHEMAKIT_MESSAGE_COUNT) throw "message number out of range";
    if (texts[row.number] != nullptr) throw "message number given twice";
    texts[row.number] = row.text;
  }
  for (int n = 1; n <= SCHEMAKIT_MESSAGE_COUNT; ++n) {
    if (texts[n] == nullptr) throw "message missing";
  }
  return texts;
}

constinit const Texts MsgTable = Build();

MessageTable BuiltInMsgTable = {"schemakit", "2.0", "en", "", SCHEMAKIT_MESSAGE_COUNT,
                                MsgTable.data()};

}  // namespace

extern "C" MessageTable* schemakitGetBuiltInMsgTable(void) { return &BuiltInMsgTable; }
