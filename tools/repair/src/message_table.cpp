// The tool's built-in message table, built at compile time from its data file.
#include "mendkit/mendkit.h"
#include "tvregistration/message_texts.h"

namespace {

constexpr tvreg::TextRow kRows[] = {
#define MENDKIT_TEXT(number, text) {number, text},
#include "mendkit_texts.inc"
#undef MENDKIT_TEXT
};

constinit const auto MsgTable = tvreg::BuildMessageTexts<MENDKIT_MESSAGE_COUNT>(kRows, true);

MessageTable BuiltInMsgTable = {"mendkit", "2.0", "en", "", MENDKIT_MESSAGE_COUNT, MsgTable.data()};

}  // namespace

extern "C" MessageTable* mendkitGetBuiltInMsgTable(void) { return &BuiltInMsgTable; }
