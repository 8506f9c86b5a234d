// The tool registry: one record per registered tool plug-in with its
// methods, their options and replies, and a built-in record holding the
// manager's own methods. Every operation on the registry, and every walk of
// its records, holds TVTMutex (RegistryLock), a lock its owner may take
// again; a record pointer is valid only while that lock is held. Records are
// handed to callers outside the module only as registry handles: non-zero
// numbers that are looked up in the registry, never used as addresses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/method_table.h"
#include "pmx/pmx.h"

// How a search compares a stored name with the query: a whole name, or any
// stored name that begins with the query (ASCII case ignored in both).
enum class Match { Whole, Prefix };

struct dependantCommand {
  char letter;
};

enum OptionType : int32_t { Mandatory = 0, Optional = 1, Novalue = 2 };

struct CommandOption {
  char flag = 0;
  int32_t type = Mandatory;
  int32_t descriptionID = 0;
  std::string dtdItem;
  std::optional<std::string> defaultValue;
  bool advanced = false;
  bool hidden = false;
  std::optional<std::string> xorGroup;
  std::vector<dependantCommand> dependants;
  int32_t helpID = 0;
};

struct ResponseInfo {
  static constexpr size_t kMaxDisplayElements = 3;
  std::optional<std::string> eventName;
  std::vector<std::string> displayElements;
  // Adds a display name; ignored once three are held.
  void addDisplayElement(std::string name);
};

struct ToolEvent {
  std::string name;
  int32_t priority = kPriorityOffline;
  std::optional<std::string> task;
  std::optional<std::string> dtd;          // none only for built-in methods
  std::optional<std::string> commandName;  // none only for built-in methods
  int32_t commandFormatID = 0;
  int32_t synopsisID = 0;
  bool advanced = false;
  bool hidden = false;
  std::vector<CommandOption> options;
  std::vector<ResponseInfo> responses;
};

class Tool {
 public:
  Tool(std::string name, std::string version, int32_t descriptionID);

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }
  int32_t descriptionID() const { return descriptionID_; }
  uint64_t handle() const { return handle_; }
  const std::optional<std::string>& moduleName() const { return moduleName_; }
  Pmx_ModHandle_t* moduleHandle() const { return moduleHandle_; }
  const std::vector<std::unique_ptr<ToolEvent>>& events() const { return events_; }

  // Sets each of the two only when it is not set yet.
  void setModuleInfo(const std::string& moduleName, Pmx_ModHandle_t* module);
  // Whether the plug-in's Destroy has been called (never call it twice).
  bool destroyCalled() const { return destroyCalled_; }
  void markDestroyCalled() { destroyCalled_ = true; }

  ToolEvent* searchEventByName(std::string_view query, Match match) const;
  void addEvent(std::unique_ptr<ToolEvent> event);
  void removeEvent(ToolEvent* event);

 private:
  friend class TVT;
  std::string name_;
  std::string version_;
  int32_t descriptionID_;
  uint64_t handle_ = 0;  // given when the record enters the registry
  std::optional<std::string> moduleName_;
  Pmx_ModHandle_t* moduleHandle_ = nullptr;
  bool destroyCalled_ = false;
  std::vector<std::unique_ptr<ToolEvent>> events_;
};

class TVT {
 public:
  TVT();

  const std::vector<std::unique_ptr<Tool>>& tools() const { return tools_; }
  const Tool& builtIn() const { return builtIn_; }

  Tool* searchToolByName(std::string_view query, Match match) const;
  // Whole module names only; records without a module name are passed over.
  Tool* searchToolByModuleName(std::string_view moduleName) const;
  Tool* searchToolByHandle(uint64_t handle) const;
  // Registered tools in list order, each tool's methods in order.
  ToolEvent* searchEventByName(std::string_view query, Match match) const;
  ToolEvent* searchTulvaneEventByName(std::string_view query, Match match) const;

  // Appends the record and gives it a new, never reused handle.
  Tool* addTool(std::unique_ptr<Tool> tool);
  void removeTool(Tool* tool);
  void removeAllTools();
  uint32_t registerTulvaneEvents(const TulvaneEventInfo* table);

 private:
  std::vector<std::unique_ptr<Tool>> tools_;
  Tool builtIn_;
  uint64_t nextHandle_ = 1;
};

// Creates the two locks, the empty database write token and the registry
// with its built-in record; null (after ToolsMgrClean) on failure.
TVT* ToolsMgrInit();
// Drops the token, both locks and the registry with every record.
void ToolsMgrClean();
// The registry; null before ToolsMgrInit and after ToolsMgrClean.
TVT* ToolsMgrRegistry();

// Holds TVTMutex for its scope. ok() is false when the lock does not exist
// or could not be taken; the registry must not be touched then.
class RegistryLock {
 public:
  RegistryLock();
  ~RegistryLock();
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
  bool ok() const { return held_ != nullptr; }

 private:
  Pmx_Mutex_t* held_ = nullptr;
};
