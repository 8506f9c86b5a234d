// The tool's built-in message table, built at compile time from its data file.
#include "tvregistration/message_texts.h"
#include "vaultkit/vaultkit.h"

namespace {

constexpr tvreg::TextRow kRows[] = {
#define VAULTKIT_TEXT(number, text) {number, text},
#include "vaultkit_texts.inc"
#undef VAULTKIT_TEXT
};

constinit const auto kTexts = tvreg::BuildMessageTexts<VAULTKIT_MESSAGE_COUNT>(kRows);

MessageTable BuiltInMsgTable = {"vaultkit", "2.0", "en", "", VAULTKIT_MESSAGE_COUNT,
                                kTexts.data()};

}  // namespace

extern "C" MessageTable* vaultkitGetBuiltInMsgTable(void) { return &BuiltInMsgTable; }
