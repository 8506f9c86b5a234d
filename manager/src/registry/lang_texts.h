// Texts of a tool's message catalogue fetched from the language manager for
// the registry listings: one session per listing, opened by connection and
// module name, each text requested by message number. Each instance belongs
// to one thread; the events are published on it.
#pragma once

#include <cstdint>
#include <string>

#include "kel/kel.h"

// The error code that a language manager reply reports: the attribute
// "ErrorCode" of its "GLSMGR:XError"; 0xEB4ED008 when any part is missing.
uint32_t getLangMgrError(KelDOMElement& reply);

class LangTexts {
 public:
  // Outcome of a step: code is 0 or the language manager's code; fatal when
  // an event could not be made (0xEB4ED002) or a reply had no parameters
  // (0xEB4ED008), which ends the listing.
  struct Result {
    uint32_t code = 0;
    bool fatal = false;
  };

  // Opens "kastrin.glossar.openSession"; without a session the handle stays 0.
  Result open(int32_t connection, const std::string& moduleName);
  bool isOpen() const { return session_ != 0; }
  // Fetches message `id` into target under `name`, or writes "no message".
  Result fetch(int32_t id, KelDOMElement& target, const char* name);
  // Closes the session (with handle 0 when none was opened).
  Result close();

 private:
  long session_ = 0;
};
