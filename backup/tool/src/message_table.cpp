// The tool's built-in message table, checked and laid out at compile time
// from its data file: slot 0 and the slot after the last text stay empty.
#include <array>

#include "vaultkit/vaultkit.h"

namespace {

struct Row {
  int number;
  const char* text;
};

constexpr Row kRows[] = {
#define VAULTKIT_TEXT(number, text) {number, text},
#include "vaultkit_texts.inc"
#undef VAULTKIT_TEXT
};

using Texts = std::array<const char*, VAULTKIT_MESSAGE_COUNT + 2>;

consteval Texts Build() {
  Texts texts{};
  for (const Row& row : kRows) {
    if (row.number < 1 || row.number > VAULTKIT_MESSAGE_COUNT) throw "message number out of range";
    if (texts[row.number] != nullptr) throw "message number given twice";
    texts[row.number] = row.text;
  }
  for (int n = 1; n <= VAULTKIT_MESSAGE_COUNT; ++n) {
    if (texts[n] == nullptr) throw "message missing";
  }
  return texts;
}

constinit const Texts kTexts = Build();

MessageTable BuiltInMsgTable = {"vaultkit", "2.0", "en", "", VAULTKIT_MESSAGE_COUNT,
                                kTexts.data()};

}  // namespace

extern "C" MessageTable* vaultkitGetBuiltInMsgTable(void) { return &BuiltInMsgTable; }
