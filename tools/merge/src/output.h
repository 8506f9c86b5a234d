// The console functions of the merge engine as replies to the requesting
// client, on the running operation's progress method: texts, progress,
// yes/no questions, the tool's error line and the final replies.
//
// Thread-safety: only the worker of the one admitted operation calls them;
// W32GetMsg's text is one buffer for that worker.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tool.h"

namespace graftkit {

// Message N of the tool's table for a request block (its method and session).
int xmitTool(THLSData& block, unsigned messageID, const char* types, ...);
// Message N by number (types null) or formatted with the types and arguments.
int FNWSDisplayErrorText(unsigned messageID, publishMsg& channel, const char* types, ...);
int FormatSplitAndAppendToList(publishMsg& channel, const char* types, unsigned messageID, ...);
// As FNWSDisplayErrorText; with `final` the final replies follow.
int LocalAlert(publishMsg& channel, unsigned messageID, bool final, const char* types, ...);
// Message N when not 0, then the text (with the end mark when `end`).
int LocalDisplayInformation(unsigned messageID, const char* text, publishMsg& channel, bool end);
// The tool's error line "message: code" (the code twice for directory
// codes); nothing for -1 or while the operation is being cancelled. -1
// once published, else the formatting's code.
int TellError(publishMsg& channel, int code, unsigned messageID, bool final);
// A run past its point of no return that a cancel reached: the line that
// says the cancel came too late, or, when the module's end stopped it, the
// line that says so (shown once, at the run's end).
void TellCancelTooLate(publishMsg& channel);

// Progress.
int CreateThrottle(publishMsg& channel, unsigned title);
int UpdateThrottlePrompt(publishMsg& channel, unsigned prompt);
// Number 0: `types` is a plain text, published as it is.
int UpdateThrottleAction(publishMsg& channel, unsigned messageID, const char* types, ...);
int UpdateThrottleCount(publishMsg& channel, int current, int total);
int DisplayThrottle(unsigned title, int current, int total, unsigned prompt, unsigned action,
                    publishMsg& channel, bool final);
// A bar has nothing to take down here: nothing.
void DestroyThrottle();

// Message M (when not 0) and the yes/no question Q: 1 yes, 0 no. With
// "GRAFTOR:Xclude" 1 unasked; while the operation is being cancelled 0
// unasked, and a cancel while the question waited counts as No.
int LocalConfirm(unsigned messageID, unsigned question, publishMsg& channel);

// The error's text from the directory's texts when the error table has the
// code, else empty; kept until the worker's end. Null when memory is short.
char* ErrorString(void* session, int code);
// "Error : code : name" with the name of the code's last row, else message 24.
int BuildErrorString(void* session, int code, char* buffer, size_t size);
// Message N's text in the one shared buffer, or null.
const char* W32GetMsg(void* session, unsigned messageID);

}  // namespace graftkit
