// The method table and the handlers of the nineteen "kastrin.glossar."
// methods. A handler gets a copy of the event (it shares the request), reads
// its parameters, writes its results into them and returns 0 or the code that
// the dispatcher turns into the "GLSMGR:XError" reply.
#pragma once

#include "kel/kel.h"

typedef int (*GlossarHandler)(KelEvent event);

struct GlossarMethod {
  const char* name;  // the full dotted method name
  GlossarHandler handler;
};

// Nineteen rows, ended by a row whose name is null. Its order is the order of
// subscription and of lookup.
extern const GlossarMethod eventList[];

int handleGetSystemCharSet(KelEvent event);
int handleGetSystemLocale(KelEvent event);
int handleRegisterResourcePath(KelEvent event);
int handleOpenSession(KelEvent event);
int handleCloseSession(KelEvent event);
int handleRequestMessage(KelEvent event);
int handleFormatMessages(KelEvent event);
int handleConvertLocalToUnicode(KelEvent event);
int handleConvertUnicodeToLocal(KelEvent event);
int handleConvertUnicodeToUtf8(KelEvent event);
int handleConvertUtf8ToUnicode(KelEvent event);
int handleConvertLocalToUtf8(KelEvent event);
int handleConvertUtf8ToLocal(KelEvent event);
int handleRequestErrorMessage(KelEvent event);
int handleRegisterMsgFiles(KelEvent event);
int handleRegisterBuiltInMsgTable(KelEvent event);
int handleDeregisterBuiltInMsgTable(KelEvent event);
int handleListAvailableLanguages(KelEvent event);
int handleIsLanguageAvailable(KelEvent event);

// "envelix.refusalText" (envelix/envelix.h): the SOAP service asks for the
// text of its refusal of an item in the client's language. Not a method of
// the table: it has no "GLSMGR:XError", and unanswered the service refuses
// in English.
bool IsEnvelixRefusalText(KelEvent& event);
void AnswerEnvelixRefusalText(KelEvent& event);

// True for an event that a remote client sent (owned by the SOAP server
// service): such an event may not register code or files.
bool IsClientRequest(KelEvent& event);

// asciiToDouble: "-", digits, "." and digits; the first other character ends.
double asciiToDouble(const char* text);
