// What every tool plug-in's entry points do alike: the version handshake with
// the tools manager, the registration of the built-in message table with the
// language manager, and one subscription of the dispatcher bridge per method.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kel/kel.h"
#include "pmx/pmx.h"

namespace tvreg {

// True when the manager offers interface "1.1", or is itself of a version
// this tool was made for ("1.0").
bool VersionAccepted(const char* managerVersion, const char* const* offered);

// Hands the built-in message table to the language manager under `module`,
// publishing as `owner`; logs "<owner> successfully registered ..." when the
// manager took it. A failure leaves the tool on its table's own texts.
void RegisterBuiltInMsgTable(const char* owner, const char* module, const void* table);

// Registers the dispatcher pair under `owner` and subscribes the bridge to
// each action; false when a filter cannot be made.
bool SubscribeActions(KelObject& bridge, KelObject& real, const char* owner,
                      const std::vector<std::string>& actions);

// The dispatcher pair of a tool: the real dispatcher and the bridge the
// manager's dispatcher calls. Made on the first subscription; it lives until
// the library is unloaded, as the object library may still hold it after an
// unsubscribe.
template <class Real, class Bridge>
class DispatcherPair {
 public:
  // Makes the pair with `makeReal` where there is none yet, then registers it
  // and subscribes the bridge to each action; false when a part cannot be made.
  template <class MakeReal>
  bool Subscribe(MakeReal makeReal, const char* owner, const std::vector<std::string>& actions) {
    if (!bridge_) {
      std::unique_ptr<Real> real = makeReal();
      auto bridge = std::make_unique<Bridge>(*real);
      if (*bridge == nullptr) return false;
      real_ = std::move(real);
      bridge_ = std::move(bridge);
    }
    return SubscribeActions(*bridge_, *real_, owner, actions);
  }

  // Drops the subscriptions and the class `realClassID`; never throws.
  void Release(int realClassID) noexcept {
    try {
      if (bridge_) KelProcess::getDispatcher().unsubscribe(*bridge_);
    } catch (...) {
    }
    try {
      KelFactory::unregisterClass(realClassID);
    } catch (...) {
    }
  }

 private:
  std::unique_ptr<Real> real_;
  std::unique_ptr<Bridge> bridge_;
};

// Results of a tool's init, alike for every tool.
inline constexpr int kInitOk = 0;
inline constexpr int kInitNoVersion = 1;
inline constexpr int kInitStartFailed = 2;
inline constexpr int kInitNotRegistered = 3;

// A tool's own steps, in the order its init runs them.
struct PluginSteps {
  const char* owner;
  const char* module;
  int (*start)(Pmx_ModHandle_t* module);
  const void* (*builtInMsgTable)();
  uint64_t (*registerTool)();
  bool (*subscribe)();
  int (*destroy)();
  // Whether the handle is set to 0 before the handshake, so that a refused
  // version leaves 0 there too; otherwise a refused version leaves it as it was.
  bool clearsHandleFirst;
};

// A tool's init: the version handshake, its start, its message table, its
// registration with the tools manager and its subscriptions. Any failure
// after the handshake is undone with `destroy` and leaves 0 as the handle
// (where asked for); success leaves the manager's handle for the tool.
// Never throws.
int InitPlugin(const PluginSteps& steps, Pmx_ModHandle_t* module, const char* managerVersion,
               const char* const* offered, uint64_t* toolHandle);

// The answer of a login query that got no usable reply.
inline constexpr int32_t kErrLoginQuery = static_cast<int32_t>(0xEB4ED002);
// A tool's answer to a connection that asks to steer an operation another
// connection started (the toolbox's shared "access denied").
inline constexpr int32_t kErrNotStarter = static_cast<int32_t>(0xEB4ED01E);

// Asks the connection manager, publishing as `owner`, for the login of a
// client connection: the directory context it keeps for it (the caller makes
// its own duplicate) and the login name, at most nameUnits - 1 UTF-16 units,
// always terminated. Either out pointer may be null. A reply without the
// context ends with the manager's code for it (0xEB4ED051 for a login that
// is gone, as after a merge), or kErrLoginQuery when it gave none.
int QueryLogin(const char* owner, uint32_t connection, int32_t* loginContext, uint16_t* name,
               int nameUnits);

// Ends (leaves without answer) the yes/no questions waiting on the progress methods that
// begin with `prefix`, of one connection (-1: every connection), as the SOAP
// service ends them; a cancelled run stops waiting at once. Never throws.
void EndWaitingQuestions(const char* prefix, int connection);

// The request's "TVX:XError" element, made (with the parameters that carry it)
// where the request has none; null when it cannot be made.
KelDOMElement ErrorElement(KelEvent& request);

// Removes every child named `name` from a request's parameters. A handler
// answers in the parameters it read, so a password it read goes before the
// answer does: client logs and proxies keep what an answer holds. Never
// throws.
void RemoveParameter(KelDOMElement& params, const char* name);

}  // namespace tvreg
