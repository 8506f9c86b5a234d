// The tool's built-in message table, built at compile time from its data file.
#include "schemakit/schemakit.h"
#include "tvregistration/message_texts.h"

namespace {

constexpr tvreg::TextRow kRows[] = {
#define SCHEMAKIT_TEXT(number, text) {number, text},
#include "schemakit_texts.inc"
#undef SCHEMAKIT_TEXT
};

constinit const auto MsgTable = tvreg::BuildMessageTexts<SCHEMAKIT_MESSAGE_COUNT>(kRows);

MessageTable BuiltInMsgTable = {"schemakit", "2.0", "en", "", SCHEMAKIT_MESSAGE_COUNT,
                                MsgTable.data()};

}  // namespace

extern "C" MessageTable* schemakitGetBuiltInMsgTable(void) { return &BuiltInMsgTable; }
