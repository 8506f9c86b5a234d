// Checks of a tool plug-in's init and destroy that every tool shares: the
// version rule over a table of cases, and a registration the toolbox manager
// refuses. Run inside the unit-test world (its manager stand-in answers the
// registration with kToolHandle); failures are gtest expectations.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "pmx/pmx.h"

namespace toolharness {

// The tool handle the manager stand-in gives a registered tool.
inline constexpr uint64_t kToolHandle = 0x4711;

// A tool's entry points and the codes its init gives.
struct ToolEntry {
  int (*init)(Pmx_ModHandle_t* module, const char* managerVersion, const char* const* offered,
              uint64_t* toolHandle);
  int (*destroy)();
  int ok;             // started
  int notRegistered;  // the manager refused the registration
};

struct VersionCase {
  const char* manager;          // the manager's version; null for none
  const char* const* offered;   // the versions it offers besides; null for none
  int result;
};

// For each case, init gives the case's result. A started tool hands back
// the manager's tool handle, passes `started` (the tool's own checks while it
// runs, given the case's label) and is destroyed; a tool that did not start
// leaves the handle as it was. Afterwards `answered` is false either way.
void CheckVersionRule(const ToolEntry& tool, const std::vector<VersionCase>& cases,
                      const std::function<void(const std::string& label)>& started,
                      const std::function<bool()>& answered);

// Init against a manager that refuses the registration: the refusal's code,
// a zero handle, and nothing answered.
void CheckRefusedRegistration(const ToolEntry& tool, const std::function<bool()>& answered);

// The library's list request (action 262259) handed to a tool's real
// dispatcher comes back without an error reply: the dispatcher leaves it to
// the library and never routes it to the tool.
void CheckListActionIgnored(KelObject& realDispatcher);

}  // namespace toolharness
