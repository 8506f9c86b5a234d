// What the manager's test plug-ins share: a dispatcher pair, the tool
// registration by event, and a journal event through which each plug-in
// tells the test what happened to it ("<module>:init", "<module>:destroy").
// Each plug-in uses one TestPlugin on the loader's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "tulvanemgr/plugin.h"

namespace tvtest {

// The journal action that a test subscribes to; parameter "entry" (text).
inline constexpr const char* kJournalAction = "kastrin.test.plugin.journal";

class PluginRDispatcher : public KelObject {
 public:
  PluginRDispatcher();
  unsigned long isBridge() const override { return 0; }
  void eventHandler(KelEvent& event) override;
  std::string module;
};

class PluginDispatcher : public KelObject {
 public:
  explicit PluginDispatcher(KelObject const& real);
  void eventHandler(KelEvent& event) override;
};

struct TestPlugin {
  std::string module;  // also the owner of the plug-in's events
  PluginRDispatcher* real = nullptr;
  PluginDispatcher* bridge = nullptr;

  void Journal(const std::string& what) const;
  // Publishes "kastrin.glossar.registerBuiltInMsgTable" for the module.
  void RegisterMessageTable() const;
  // Registers tool `tool` (description message 1) with one method
  // "kastrin.test.<module>.ping" (synopsis 2, no format, option "v" with
  // description 3, one response); the handle from the reply, 0 when none.
  uint64_t Register(const std::string& tool) const;
  // Subscribes the ping method: it answers "pong" = the module name.
  void Subscribe();
  void Unsubscribe();
};

// True when the offered list holds `version` (ASCII case ignored).
bool Offers(const char* const* versions, const char* version);

}  // namespace tvtest
