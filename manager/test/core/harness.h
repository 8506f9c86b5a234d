// The manager under test: started once for the test program, with an
// in-process language manager, and a recorder of the events that plug-ins
// and the loader send to the test. Requests are published like any client's.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_langmgr.h"
#include "kel/kel.h"

namespace mgrtest {

// One child of a request: name and text value.
using Child = std::pair<std::string, std::string>;

struct Answer {
  KelDOMElement params;
  bool answered() const;                       // has "TVX:XError"
  int32_t code() const;                        // its "TVX:ErrorCode"
  std::string description() const;             // bytes of "TVX:ErrorDescription"
  std::optional<std::string> text(const char* child) const;
};

// Publishes `action` with the children (and "Connection" when given).
Answer Call(const std::string& action, const std::vector<Child>& children = {},
            std::optional<int32_t> connection = std::nullopt, const char* owner = "tester");
// The same for a "kastrin.tulvane.tvtoolsmgr." method.
Answer Tools(const std::string& method, const std::vector<Child>& children = {},
             std::optional<int32_t> connection = std::nullopt, const char* owner = "tester");

// Journal entries of the test plug-ins and the message-table events seen
// since the last Take ("dereg:<module>", "reg:<module>").
std::vector<std::string> TakeJournal();

// The methods the manager named to the SOAP service as never waiting
// ("envelix.listenerMethods") and has not taken back.
std::vector<std::string> ListenerMethodsNamed();

tvmsgtest::FakeLangMgr& LangMgr();
// The bridge dispatcher that TulvaneMgrInit returned.
KelObject* Bridge();
// The test plug-ins' modules directory (AXD_MODULES_DIR).
const char* PluginModulesDir();

std::string Utf8(KelString const& s);
std::string Bytes(KelBinary bin);

}  // namespace mgrtest
