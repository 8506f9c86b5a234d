// Envelix: the object library's SOAP server service.
//
// The object library loads it from the committed configuration and
// subscribes it to "HttpResponse". For each transaction the gateway publishes,
// the service reads the SOAP 1.1 envelope in "Request"/"Body", publishes the
// method event that its "dispatch" names (owner always "Envelix") and writes
// the SOAP reply, or a SOAP Fault, into "Response"/"Body" and the
// "Content-Type" header into "Response"/"Header".
//
// A method name without a tag in the object library is answered with a Fault
// and never published. Replies that tools publish later with a client's
// "Connection" (on any method name: the service subscribes to every action)
// are kept in a bounded mailbox per connection. The client collects them with the reserved
// action "envelix.poll" and answers questions with "envelix.answer" (see
// README.md for the element names). Both act only on the connection that the
// gateway stamped into the request.
//
// Thread-safety: the entry points run on the thread that loads or unloads the
// service; everything else runs on any publishing thread at once.
#pragma once

#include "kel/service_module.h"

// The reserved actions of the service; every other "envelix." action is
// refused and never published.
inline constexpr char kEnvelixPollAction[] = "envelix.poll";
inline constexpr char kEnvelixAnswerAction[] = "envelix.answer";
inline constexpr char kEnvelixActionPrefix[] = "envelix.";
// What a module of the process publishes to name its methods that never wait
// (they touch neither the directory nor a password): parameters "Method",
// one per name; with "Withdraw" the names are taken off the list again. Such
// a method is published on the HTTP stack's listener thread; every other
// method leaves that thread before it is published. A client cannot raise
// it.
inline constexpr char kEnvelixListenerMethodsAction[] = "envelix.listenerMethods";
// What the service publishes for the text of its own refusal of an item its
// action does not take (-702), so that the text comes in the client's
// language from a module of the process that keeps the texts: parameters
// "Connection", "Action" and "Item"; the module that answers writes "Text".
// Without an answer the refusal is in English. It is published off the HTTP
// stack's listener thread, so the answering module may read its files.
inline constexpr char kEnvelixRefusalTextAction[] = "envelix.refusalText";

// Optional settings: children of the service's configuration element, each a
// decimal number. Out-of-range or unreadable values keep the default.
inline constexpr char kEnvelixMailboxSize[] = "MailboxSize";          // replies kept per connection
inline constexpr char kEnvelixQuestionTimeout[] = "QuestionTimeout";  // seconds a question waits
inline constexpr char kEnvelixPollTimeout[] = "PollTimeout";          // longest wait of one poll, s

inline constexpr int kEnvelixDefaultMailboxSize = 256;
inline constexpr int kEnvelixDefaultQuestionTimeout = 300;
inline constexpr int kEnvelixDefaultPollTimeout = 25;

extern "C" {
__attribute__((visibility("default"))) KelObject* EnvelixInit(const KelServiceContext* context);
__attribute__((visibility("default"))) void EnvelixDestroy(void);
}
