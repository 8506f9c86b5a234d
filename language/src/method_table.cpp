// The method table: data, one row per method.
#include "handlers.h"

// Pairs the name of each method with the handler that serves it. The closing row of two nulls
// marks the end, so a walk over the array needs no count; a new method therefore goes above that
// row. The provider's own "kastrin.glossar.requestLangInfo" has no row, since this module
// publishes that event itself.
const GlossarMethod eventList[] = {
    {"kastrin.glossar.getSystemCharSet", handleGetSystemCharSet},
    {"kastrin.glossar.getSystemLocale", handleGetSystemLocale},
    {"kastrin.glossar.registerResourcePath", handleRegisterResourcePath},
    {"kastrin.glossar.openSession", handleOpenSession},
    {"kastrin.glossar.closeSession", handleCloseSession},
    {"kastrin.glossar.requestMessage", handleRequestMessage},
    {"kastrin.glossar.formatMessages", handleFormatMessages},
    {"kastrin.glossar.convertLocalToUnicode", handleConvertLocalToUnicode},
    {"kastrin.glossar.convertUnicodeToLocal", handleConvertUnicodeToLocal},
    {"kastrin.glossar.convertUnicodeToUtf8", handleConvertUnicodeToUtf8},
    {"kastrin.glossar.convertUtf8ToUnicode", handleConvertUtf8ToUnicode},
    {"kastrin.glossar.convertLocalToUtf8", handleConvertLocalToUtf8},
    {"kastrin.glossar.convertUtf8ToLocal", handleConvertUtf8ToLocal},
    {"kastrin.glossar.requestErrorMessage", handleRequestErrorMessage},
    {"kastrin.glossar.registerMsgFiles", handleRegisterMsgFiles},
    {"kastrin.glossar.registerBuiltInMsgTable", handleRegisterBuiltInMsgTable},
    {"kastrin.glossar.deregisterBuiltInMsgTable", handleDeregisterBuiltInMsgTable},
    {"kastrin.glossar.listAvailableLanguages", handleListAvailableLanguages},
    {"kastrin.glossar.isLanguageAvailable", handleIsLanguageAvailable},
    {nullptr, nullptr},
};
