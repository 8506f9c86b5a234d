// The one way a tool asks its client a yes/no question, and the codes a run
// ends with when it stops at one: the client declined ("No", or any answer
// but "Yes"), or no answer came (the wait timed out, the session ended, the
// server stopped). A run that stopped at its question did not do what it was
// asked, so it never ends 0; its status names which of the two it was, in
// the "common" catalogue's text in the client's language.
//
// Stateless; safe from any thread (a question blocks its caller until it
// has ended).
#pragma once

#include <cstdint>

#include "kel/kel.h"
#include "tulvanemsg/types.h"

namespace tvreg {

// The toolbox codes of the "common" catalogue for a question's end.
inline constexpr int kErrQuestionDeclined = static_cast<int>(0xEB4ED02Bu);
inline constexpr int kErrQuestionUnanswered = static_cast<int>(0xEB4ED02Cu);

// Whether `code` is one of the two above.
bool IsQuestionEnd(int code);

// Asks the yes/no question `text` on `action` (the run's progress method)
// of `connection` and waits for its end. Returns 0 when the client answered
// "Yes" (any case), kErrQuestionDeclined for any other answer,
// kErrQuestionUnanswered when none came, or the message library's error
// when the question could not be asked. Never throws.
int AskYesNo(const char* action, int connection, KelBinary* text);

// The same with message `msgID` of the tool's `session` as the text.
int AskYesNoWithID(const char* action, int connection, void* session, unsigned msgID);

// The text of a question's end `code` from the "common" catalogue through
// `commonSession` (a session of that catalogue), in its language: the
// toolbox's own texts, which follow the directory's there, by message
// number. Returns the message library's status.
int GetQuestionEndText(void* commonSession, int code, tVBBuffer* text);

// Publishes the question's end `code` as the run's status on `action`, with
// its text in the connection's language (without one when no session can
// be had); `end` marks the run's last reply. Returns the message library's
// status.
int PublishQuestionEnd(const char* action, int connection, int code, bool end);

}  // namespace tvreg
