// The object library's configuration that the host commits at start-up: it
// preloads the SOAP server service "Envelix" (subscribed to "HttpResponse")
// and the record store service "Kelbase". Main thread of the host only.
// "q7r.test.question.timeout" (seconds) shortens the service's question
// time-out, so that tests see an unanswered question end.
#pragma once

namespace tulvane {

// The document, in the two pieces the host writes one after the other (the
// first ends inside the SOAP server's service element, where the host adds
// the test setting of its question time-out when the server has one).
extern const char kBuiltInConfigHead[];
extern const char kBuiltInConfigTail[];

// Parses the document and commits its root element as user settings. 0, or
// -1 when an object cannot be made, the document does not parse or a service
// cannot be loaded (the object library tells why on standard error); the
// thread's error state is then cleared.
int CommitBuiltInConfiguration();

}  // namespace tulvane
