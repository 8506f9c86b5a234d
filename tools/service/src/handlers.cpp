// The request handlers. Each answers into the request's own parameters and
// publishes its lines on the method's progress name; none starts a thread.
// Start, stop, information and start-up flags act only on modules that the
// configuration names, under the configuration's spelling of the name, so a
// client's text never reaches the module loader.
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kelobj/utf8.h"
#include "reply.h"
#include "tool.h"
#include "tree/codes.h"

namespace svckit {

namespace {

constexpr const char* kListProgress = "service.serviceList";
constexpr const char* kInfoProgress = "service.serviceInfo";
constexpr const char* kStartProgress = "service.startService";
constexpr const char* kStopProgress = "service.stopService";
constexpr size_t kEchoBytes = 64;  // of a refused name, in its message

// A refused name as its message shows it: bounded, cut on a character.
std::string Echo(const std::string& name) {
  if (name.size() <= kEchoBytes) return name;
  size_t n = kEchoBytes;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

void CopyName(ModuleInfoRecord* record, const std::string& name) {
  std::memset(record, 0, sizeof *record);
  std::memcpy(record->name, name.data(), std::min(name.size(), sizeof record->name - 1));
}

std::string Field(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

LMHandle ToHandle(uint64_t handle) {
  return reinterpret_cast<LMHandle>(static_cast<uintptr_t>(handle));
}

// The refusal of a module the tool does not serve, its text (the one of
// message kMsgNotSupported) in the request's language.
void RefuseModule(Reply& reply, const std::string& name) {
  reply.RefuseItem(tvreg::ItemRefusal{tvreg::Refusal::kServiceNotSupported, Echo(name), {}});
}

// The refusal when the configuration cannot be read: a text outside the table.
void ConfigUnreadable(Reply& reply) { reply.Plain(std::string(kInvalidConfig) + "\n"); }

// The configured module a request names; null after a refusal has been
// written into `reply` (an unacceptable or unconfigured name, or a file
// that cannot be read).
const ConfiguredModule* Target(Reply& reply, const std::string& name,
                               const std::vector<ConfiguredModule>& modules, bool configRead) {
  if (!AcceptableModuleName(name)) {
    reply.Message(kMsgNotSupported, Echo(name));
    return nullptr;
  }
  if (!configRead) {
    ConfigUnreadable(reply);
    return nullptr;
  }
  const ConfiguredModule* module = FindConfigured(modules, name);
  if (module == nullptr) reply.Message(kMsgNotSupported, name);
  return module;
}

// A flags child of the parameters: 0 when it is missing; false when it is
// there but not a decimal number from 0 to UINT32_MAX (a text taken as 0
// would clear or set nothing the client meant).
bool Flags(KelDOMElement& params, const char* name, uint32_t* value) {
  *value = 0;
  KelDOMElement child = params.get(KelString(name));
  if (child == nullptr) return true;
  const std::string text = KelUtf8(child.getString());
  if (text.empty() || text.size() > 10) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(n);
  return true;
}

bool ContainsIgnoringCase(const std::string& text, const char* part) {
  return strcasestr(text.c_str(), part) != nullptr;
}

struct ENUM_DATA {
  Reply* reply;
  KelDOMElement services;
  const std::vector<ConfiguredModule>* modules;
};

void addServiceToList(ENUM_DATA& data, const ModuleInfoRecord& record) {
  const std::string name = Field(record.name, sizeof record.name);
  const std::string description = Field(record.description, sizeof record.description);
  KelList& list = data.reply->List();
  const int n = static_cast<int>(data.services.get(KelString("count")).getInteger());
  KelDOMDocument document = list.getOwnerDocument();
  const std::string tag = "Service" + std::to_string(n);
  KelDOMElement service = document.createElement(KelString(tag.c_str()));
  service.set(KelString("name"), KelFromUtf8(name));
  service.set(KelString("desc"), KelFromUtf8(description));
  service.set(KelString("flags"), static_cast<long>(record.flags));
  service.set(KelString("module"), static_cast<long>(record.handle));
  list.add(n + 1, service);
  data.services.set(KelString("count"), n + 1);
  data.reply->Line(ServiceLine(name.c_str(), description.c_str(), record.handle));
}

int serviceListCallback(ModuleInfoRecord* record, void* context) {
  auto& data = *static_cast<ENUM_DATA*>(context);
  const std::string name = Field(record->name, sizeof record->name);
  // The list names modules as the host spells them: case matters here.
  for (const ConfiguredModule& module : *data.modules) {
    if (module.name == name) {
      addServiceToList(data, *record);
      break;
    }
  }
  return 0;
}

void setServiceInfo(Reply& reply, const ModuleInfoRecord& record, const std::string& configurable) {
  const std::string name = Field(record.name, sizeof record.name);
  const std::string description = Field(record.description, sizeof record.description);
  KelList& list = reply.List();
  KelDOMElement service = list.getOwnerDocument().createElement(KelString("service"));
  service.set(KelString("name"), KelFromUtf8(name));
  service.set(KelString("desc"), KelFromUtf8(description));
  service.set(KelString("flags"), static_cast<long>(record.flags));
  service.set(KelString("module"), static_cast<long>(record.handle));
  service.set(KelString("configurable"), KelFromUtf8(configurable));
  list.add(0, service);
  reply.Line(ServiceLine(name.c_str(), description.c_str(), record.handle));
}

void setServiceDependencyInfo(KelList& list, int i, bool inConfig, const std::string& name,
                              const std::string& description) {
  const std::string tag = "dependency" + std::to_string(i);
  KelDOMElement dependency = list.getOwnerDocument().createElement(KelString(tag.c_str()));
  dependency.set(KelString("name"), KelFromUtf8(name));
  dependency.set(KelString("desc"), KelFromUtf8(description));
  dependency.set(KelString("show_hyperlink"), KelString(inConfig ? "true" : "false"));
  list.add(i + 1, dependency);
}

void AddDependencies(Reply& reply, uint64_t handle, const std::vector<ConfiguredModule>& modules) {
  LMHandle handles[kMaxDependencies] = {};
  uint64_t count = kMaxDependencies;
  int rc = Host().queryDependencies(ToHandle(handle), &count, handles);
  // More than the array holds: the host filled it; those are listed.
  if (rc != DS_OK && rc != DS_ERR_BUFFER_TOO_SMALL) return;
  count = std::min(count, kMaxDependencies);
  KelList& list = reply.List();
  KelDOMElement dependencies = list.getOwnerDocument().createElement(KelString("dependencies"));
  dependencies.set(KelString("count"), 0);
  list.add(0, dependencies);
  int added = 0;
  for (uint64_t k = 0; k < count; ++k) {
    ModuleInfoRecord record{};
    record.handle = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handles[k]));
    if (Host().queryInfo(&record) != DS_OK) continue;
    const std::string name = Field(record.name, sizeof record.name);
    setServiceDependencyInfo(list, added, isInConfigList(name, modules), name,
                             Field(record.description, sizeof record.description));
    ++added;
  }
  dependencies.set(KelString("count"), added);
}

// A reply to a request on its connection's session, written by `write` and
// finished unless `write` gives up; none when the request names no
// connection or its session cannot be opened.
template <typename Write>
void Answer(KelEvent& request, const char* progress, Write write) {
  int connection = 0;
  if (!RequestConnection(request, &connection)) return;
  Session session(connection);
  if (!session.ok()) return;
  Reply reply(request, connection, session.handle(), progress);
  if (write(reply)) reply.Finish();
}

// The configured module a request names, with its host record and the
// host's code for that query, given to `act`; the refusal in `reply` when
// the request names none.
template <typename Act>
void ForTarget(Reply& reply, KelEvent& request, Act act) {
  const std::string name = RequestModuleName(request);
  std::vector<ConfiguredModule> modules;
  const bool configRead = loadModuleConfigList(&modules);
  const ConfiguredModule* module = Target(reply, name, modules, configRead);
  if (module == nullptr) {
    // A request naming no module, or one the configuration does not hold,
    // cannot run: it gets the code the other tools give a bad item, beside
    // the message, and the message's text in the request's language.
    if (configRead || !AcceptableModuleName(name)) RefuseModule(reply, name);
    return;
  }
  ModuleInfoRecord record;
  CopyName(&record, module->name);
  const int rc = Host().queryInfo(&record);
  act(*module, record, rc, modules);
}

}  // namespace

void handleGetServiceList(KelEvent& request) {
  Answer(request, kListProgress, [&](Reply& reply) {
    std::vector<ConfiguredModule> modules;
    if (!loadModuleConfigList(&modules)) {
      ConfigUnreadable(reply);
      return true;
    }
    KelList& list = reply.List();
    if (list == nullptr) return false;
    KelDOMElement services = list.getOwnerDocument().createElement(KelString("Services"));
    services.set(KelString("count"), 0);
    list.add(0, services);
    ENUM_DATA data{&reply, services, &modules};
    Host().enumModules(serviceListCallback, 0, &data);
    return true;
  });
}

void handleGetModuleInfo(KelEvent& request) {
  Answer(request, kInfoProgress, [&](Reply& reply) {
    reply.List();
    ForTarget(reply, request,
              [&](const ConfiguredModule& module, const ModuleInfoRecord& record, int rc,
                  const std::vector<ConfiguredModule>& modules) {
                if (rc != DS_OK) {
                  reply.Message(kMsgNotSupported, module.name);
                  return;
                }
                setServiceInfo(reply, record, module.configurable);
                if (record.handle != 0) AddDependencies(reply, record.handle, modules);
              });
    return true;
  });
}

void handleStartService(KelEvent& request) {
  Answer(request, kStartProgress, [&](Reply& reply) {
    ForTarget(reply, request,
              [&](const ConfiguredModule& module, const ModuleInfoRecord& record, int rc,
                  const std::vector<ConfiguredModule>&) {
                const std::string& name = module.name;
                if (rc != DS_OK) {
                  reply.Message(kMsgNotStarted, name, rc);
                } else if (record.handle != 0) {
                  reply.Message(kMsgAlreadyRunning, name);
                } else if (int loaded = Host().load(nullptr, 0, name.c_str(), nullptr, nullptr);
                           loaded != DS_OK) {
                  reply.Message(kMsgNotStarted, name, loaded);
                } else {
                  reply.Message(kMsgStarted, name);
                }
              });
    return true;
  });
}

void handleStopService(KelEvent& request) {
  int connection = 0;
  if (RequestConnection(request, &connection)) {
    KelProcess::logDebugString("DSService->handleStopService: got connID");
  }
  Session session(connection);
  if (!session.ok()) {
    const std::string line =
        "DSService->handleStopService: can't open session( " + std::to_string(session.code()) + ")";
    KelProcess::logDebugString(line.c_str());
    return;
  }
  Reply reply(request, connection, session.handle(), kStopProgress);
  ForTarget(reply, request,
            [&](const ConfiguredModule& module, const ModuleInfoRecord& record, int rc,
                const std::vector<ConfiguredModule>&) {
              const std::string& name = module.name;
              if (rc != DS_OK) {
                reply.Message(kMsgNotStopped, name, rc);
              } else if (ContainsIgnoringCase(name, "tulvane")) {
                // The toolbox itself runs in these modules.
                reply.Message(kMsgCannotStop, name);
              } else if (record.handle == 0) {
                reply.Message(kMsgNotRunning, name);
              } else if (int unloaded = Host().unload(nullptr, 0, ToHandle(record.handle));
                         unloaded != DS_OK) {
                reply.Message(kMsgNotStopped, name, unloaded);
              } else {
                reply.Message(kMsgStopped, name);
              }
            });
  reply.Finish();
}

void handleSetStartup(KelEvent& request) {
  KelDOMElement params = request.getParameters();
  if (params == nullptr) return;
  // The module is named by the request's object ("Object" of the dispatch).
  KelDOMElement object = request.getEventObject();
  const std::string name = object != nullptr ? KelUtf8(object.getString()) : std::string();
  uint32_t setFlags = 0;
  uint32_t clearFlags = 0;
  const char* badFlags = !Flags(params, "DSService:setFlags", &setFlags)       ? "DSService:setFlags"
                         : !Flags(params, "DSService:clearFlags", &clearFlags) ? "DSService:clearFlags"
                                                                               : nullptr;
  int connection = 0;
  const bool hasConnection = RequestConnection(request, &connection);
  int result = DS_ERR_BAD_ARGUMENT;
  std::vector<ConfiguredModule> modules;
  const bool configRead =
      badFlags == nullptr && AcceptableModuleName(name) && loadModuleConfigList(&modules);
  const ConfiguredModule* module = configRead ? FindConfigured(modules, name) : nullptr;
  if (module != nullptr) {
    result = Host().setFlags(nullptr, module->name.c_str(), setFlags, clearFlags);
  } else if (hasConnection) {
    // The same refusal as the other methods give, where it can be told.
    Answer(request, "service.setStartup", [&](Reply& reply) {
      if (badFlags != nullptr) {
        reply.Plain(std::string("Refused parameter ") + badFlags +
                    ": not a number from 0 to 4294967295");
        reply.RefuseItem(tvreg::ItemRefusal{tvreg::Refusal::kRefused, badFlags, {}});
      } else if (!AcceptableModuleName(name) || configRead) {
        reply.Message(kMsgNotSupported, Echo(name));
        RefuseModule(reply, name);
      } else {
        ConfigUnreadable(reply);
      }
      return true;
    });
  }
  params.set(KelString("DSService:Result"), result);
}

// Subscribed, never registered: the security checker refuses them to every
// client, so they carry nothing to act on.
void handleGetConfigData(KelEvent&) {}

void handleSetConfigData(KelEvent&) {}

}  // namespace svckit
