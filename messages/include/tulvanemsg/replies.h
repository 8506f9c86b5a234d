// Replies from a tool to its client: error, message, list, progress, question
// and yes/no question.
//
// Each call builds one new event on `action` (the request's progress method)
// whose "params" element carries "Connection" = connection, "EventEnd" =
// "true" when `end` is set, and the payload of its kind, and publishes it on
// the calling thread. Error and message replies are first copied to the
// logger as a "logger.logmessage" event. Texts are taken as bytes, in the code
// page in which the caller obtained them. Buffer forms free the buffer's data
// and null it; WithID forms fetch message msgID of the session's module and
// publish nothing when that fails, except the error reply: a status always
// reaches the client, with a generic text naming the code when its own text
// cannot be had. A question returns once the client's answer has been placed
// in the event.
//
// Thread-safety: stateless; any number of threads may publish at once. A
// caller's binary or element becomes part of the reply it is published in.
#pragma once

#include "tulvanemsg/messages.h"

extern "C" {
TVMSG_API int publishXErrorBinary(const char* action, int connection, int code,
                                  KelBinary* description, bool end);
TVMSG_API int publishXErrorBuffer(const char* action, int connection, int code,
                                  tVBBuffer* description, bool end);
TVMSG_API int publishXErrorWithID(const char* action, int connection, int code, void* session,
                                  unsigned int msgID, bool end);

TVMSG_API int publishMessageBinary(const char* action, int connection, KelBinary* message,
                                   const char* tag, bool end);
TVMSG_API int publishMessageString(const char* action, int connection, const char* text,
                                   const char* tag, bool end);
TVMSG_API int publishMessageBuffer(const char* action, int connection, tVBBuffer* message,
                                   const char* tag, bool end);
TVMSG_API int publishMessageWithID(const char* action, int connection, void* session,
                                   unsigned int msgID, const char* tag, bool end);

// The caller's element becomes "params" of the reply (changed in place).
TVMSG_API int publishMessageList(const char* action, int connection, KelDOMElement* element,
                                 bool end);

TVMSG_API int publishProgressBinary(const char* action, int connection, KelBinary* message,
                                    int start, int endValue, int current, const char* name,
                                    bool end);
TVMSG_API int publishProgressBuffer(const char* action, int connection, tVBBuffer* message,
                                    int start, int endValue, int current, const char* name,
                                    bool end);
TVMSG_API int publishProgressWithID(const char* action, int connection, void* session,
                                    unsigned int msgID, int start, int endValue, int current,
                                    const char* name, bool end);

// kind: 0 yes/no, 1 list, 2 input. The choices become "Item" children of the
// question (renamed in place); *answers receives the answer's "Item"s.
TVMSG_API int publishQuestion(const char* action, int connection, int kind, int maxInput,
                              KelBinary* question, KelDOMNodeList* choices,
                              KelDOMNodeList* answers, bool end);
TVMSG_API int publishQuestionWithID(const char* action, int connection, int kind, int maxInput,
                                    void* session, unsigned int msgID, KelDOMNodeList* choices,
                                    KelDOMNodeList* answers, bool end);

// *yes is true only when the first answer item reads "Yes" in any case.
TVMSG_API int publishYesNoQuestionBinary(const char* action, int connection,
                                         KelBinary* question, bool* yes, bool end);
TVMSG_API int publishYesNoQuestionBuffer(const char* action, int connection,
                                         tVBBuffer* question, bool* yes, bool end);
TVMSG_API int publishYesNoQuestionWithID(const char* action, int connection, void* session,
                                         unsigned int msgID, bool* yes, bool end);

// Appends second to first in a new block; second ends empty (data null).
TVMSG_API int tVBBufferCat(tVBBuffer* first, tVBBuffer* second);
}
