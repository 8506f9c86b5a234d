// The tool's built-in message table, built at compile time from its data file.
#include "graftkit/graftkit.h"
#include "tvregistration/message_texts.h"

namespace {

constexpr tvreg::TextRow kRows[] = {
#define GRAFTKIT_TEXT(number, text) {number, text},
#include "graftkit_texts.inc"
#undef GRAFTKIT_TEXT
};

constinit const auto MsgTable = tvreg::BuildMessageTexts<GRAFTKIT_MESSAGE_COUNT>(kRows);

MessageTable BuiltInMsgTable = {"graftkit", "2.0", "en", "", GRAFTKIT_MESSAGE_COUNT,
                                MsgTable.data()};

}  // namespace

extern "C" MessageTable* graftkitGetBuiltInMsgTable(void) { return &BuiltInMsgTable; }
