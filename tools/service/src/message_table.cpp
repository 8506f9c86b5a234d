// The tool's built-in message table, built at compile time from its data file.
#include "svckit/svckit.h"
#include "tvregistration/message_texts.h"

namespace {

constexpr tvreg::TextRow kRows[] = {
#define SVCKIT_TEXT(number, text) {number, text},
#include "svckit_texts.inc"
#undef SVCKIT_TEXT
};

constinit const tvreg::MessageTexts<SVCKIT_MESSAGE_COUNT> MsgTable =
    tvreg::BuildMessageTexts<SVCKIT_MESSAGE_COUNT>(kRows);

MessageTable BuiltInMsgTable = {"svckit", "2.0", "en", "", SVCKIT_MESSAGE_COUNT, MsgTable.data()};

}  // namespace

extern "C" MessageTable* svckitGetBuiltInMsgTable(void) { return &BuiltInMsgTable; }
