/*
 * Backs the tool's handlers with a module manager made of free functions that read and change the
 * table of the RecordingModules now alive. Its constructor stores itself in g_host and installs
 * the function table, so each callback finds its table through Rec() and logs its call before it
 * acts on it. The global test environment starts the shared unit world once, and each test's
 * set-up then writes a default configuration file. Request builds an event, runs the matching
 * handler directly and returns the event's parameters, which the static readers turn into plain
 * strings for comparison.
 */
#include "fixture.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "kelobj/utf8.h"
#include "svckit/svckit.h"
#include "tree/codes.h"
#include "tree/paramstore.h"

namespace svctest {

namespace {

// Set by the RecordingModules constructor and cleared by its destructor. The manager functions
// receive no pointer to the table, so they go through this one, and just one instance can be
// served at a time.
RecordingModules* g_host = nullptr;

std::string ConfigDir() { return toolharness::UnitRoot() + "/axd-modules/tulvane/config"; }
std::string ConfigPath() { return ConfigDir() + "/dsservCfg.xml"; }

std::string Hex(uint64_t handle) { return "#" + std::to_string(handle); }

// Dereferences without a check: a manager function may run only while a RecordingModules exists.
RecordingModules& Rec() { return *g_host; }

int Enum(LMEnumCallback callback, uint32_t, void* context) {
  Rec().calls.push_back("enum");
  // A copy: the callback may query the manager.
  std::vector<FakeModule> modules = Rec().modules;
  for (const FakeModule& m : modules) {
    ModuleInfoRecord r{};
    r.flags = m.flags;
    r.handle = m.handle;
    std::snprintf(r.name, sizeof r.name, "%s", m.name.c_str());
    std::snprintf(r.description, sizeof r.description, "%s", m.description.c_str());
    // A non-zero code from the callback ends the walk and becomes the result of the enumeration.
    if (int rc = callback(&r, context)) return rc;
  }
  return 0;
}

int Query(ModuleInfoRecord* r) {
  const FakeModule* found = nullptr;
  // An empty name selects the lookup by handle; otherwise the name decides and the incoming handle
  // is ignored. Handle 0 means not loaded and is shared by all stopped modules, so it never
  // matches.
  if (r->name[0] == '\0') {
    Rec().calls.push_back("query " + Hex(r->handle));
    for (const FakeModule& m : Rec().modules)
      if (m.handle != 0 && m.handle == r->handle) found = &m;
  } else {
    Rec().calls.push_back(std::string("query ") + r->name);
    found = Rec().Find(r->name);
  }
  if (found == nullptr) return DS_ERR_NO_SUCH_ENTRY;
  r->flags = found->flags;
  r->handle = found->handle;
  std::snprintf(r->name, sizeof r->name, "%s", found->name.c_str());
  std::snprintf(r->description, sizeof r->description, "%s", found->description.c_str());
  return 0;
}

// The count goes in as the capacity of handles and comes out as the full number of dependencies.
// With capacity 150 and 151 dependencies, 150 handles are written, the count becomes 151 and the
// result is DS_ERR_BUFFER_TOO_SMALL.
int Deps(LMHandle handle, uint64_t* count, LMHandle* handles) {
  const uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
  Rec().calls.push_back("deps " + Hex(id) + " capacity " + std::to_string(*count));
  for (const FakeModule& m : Rec().modules) {
    if (m.handle != id) continue;
    const uint64_t n = m.dependencies.size();
    for (uint64_t i = 0; i < n && i < *count; ++i) {
      handles[i] = reinterpret_cast<LMHandle>(static_cast<uintptr_t>(m.dependencies[i]));
    }
    // Compared before the next line overwrites the capacity with the full number.
    const bool fits = n <= *count;
    *count = n;
    return fits ? 0 : DS_ERR_BUFFER_TOO_SMALL;
  }
  return DS_ERR_NO_SUCH_ENTRY;
}

int Load(LMHandle, uint32_t, const char* name, const char*, LMHandle*) {
  Rec().calls.push_back(std::string("load ") + name);
  // A forced failure returns before the lookup, so the module's handle stays as it was.
  if (Rec().loadResult != 0) return Rec().loadResult;
  FakeModule* m = Rec().Find(name);
  if (m == nullptr) return DS_ERR_NO_SUCH_ENTRY;
  // The handle comes from the position in the table, which makes it non-zero and distinct among
  // modules loaded this way: the third entry gets 0x1002.
  m->handle = 0x1000 + (m - Rec().modules.data());
  return 0;
}

int Unload(LMHandle, uint32_t, LMHandle handle) {
  const uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
  Rec().calls.push_back("unload " + Hex(id));
  // As with a load, a forced failure leaves the module loaded in the table.
  if (Rec().unloadResult != 0) return Rec().unloadResult;
  for (FakeModule& m : Rec().modules) {
    if (m.handle == id) {
      m.handle = 0;
      return 0;
    }
  }
  return DS_ERR_NO_SUCH_ENTRY;
}

int Flags(LMHandle, const char* name, uint32_t set, uint32_t clear) {
  Rec().calls.push_back(std::string("flags ") + name + " " + std::to_string(set) + " " +
                        std::to_string(clear));
  FakeModule* m = Rec().Find(name);
  if (m == nullptr) return DS_ERR_NO_SUCH_ENTRY;
  // Bits are set first and cleared second, so a bit named in both ends up cleared.
  m->flags = (m->flags | set) & ~clear;
  return 0;
}

constexpr svckit::ModuleManager kRecording{Enum, Query, Deps, Load, Unload, Flags};

struct Environment : ::testing::Environment {
  void SetUp() override {
    toolharness::StartUnitWorld({"svckit", svckitGetBuiltInMsgTable(), "",
                                 {"service.serviceList", "service.serviceInfo",
                                  "service.startService", "service.stopService",
                                  "service.setStartup"},
                                 nullptr, true});
    // A fatal failure inside StartUnitWorld only leaves that function, so it has to be tested here
    // before the world's folder is used.
    if (::testing::Test::HasFatalFailure()) return;
    std::filesystem::create_directories(ConfigDir());
    ASSERT_EQ(TreeParamSet("q7r.server.libdir", toolharness::UnitRoot().c_str()), 0);
  }
  void TearDown() override { toolharness::StopUnitWorld(); }
};
// Registered during static initialization, before the tests run. The framework takes ownership of
// the object and deletes it; the variable exists only to carry the call.
[[maybe_unused]] auto* env = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

RecordingModules::RecordingModules() {
  g_host = this;
  svckit::SetModuleManager(&kRecording);
}

RecordingModules::~RecordingModules() {
  // Uninstalled before g_host is cleared, so the installed table never points at functions without
  // a host.
  svckit::SetModuleManager(nullptr);
  g_host = nullptr;
}

// Compares with case and returns a pointer into the vector, which is valid only until modules is
// resized or reassigned.
FakeModule* RecordingModules::Find(const std::string& name) {
  for (FakeModule& m : modules)
    if (m.name == name) return &m;
  return nullptr;
}

void WriteConfig(const std::string& xml) {
  std::error_code ec;
  // The error code overload keeps a file that is already absent from throwing.
  std::filesystem::remove(ConfigPath(), ec);
  if (!xml.empty()) std::ofstream(ConfigPath()) << xml;
}

// Names are inserted without escaping, so they must hold no XML markup. "svcbase" also gets
// configurable "cfg-svcbase", a value that tests can recognize in a reply.
std::string ConfigNaming(const std::vector<std::string>& names) {
  std::string xml = "<dsservCfg><platform name=\"UNIX\">";
  for (const std::string& name : names) {
    xml += "<module name=\"" + name + "\" configurable=\"cfg-" + name + "\"/>";
  }
  return xml + "</platform></dsservCfg>";
}

tvmsgtest::FakeLangMgr& LangMgr() { return toolharness::UnitLangMgr(); }
ManagerStandIn& Manager() { return toolharness::UnitManager(); }

Pmx_ModHandle_t* Module() { return toolharness::UnitModule(); }

std::string M(int number, const std::vector<std::string>& args) {
  return toolharness::ClientMessage(svckitGetBuiltInMsgTable(), number, args);
}

void ServiceTest::SetUp() {
  // Written anew before each test, so a configuration that one test replaces does not carry over
  // to the next.
  WriteConfig(ConfigNaming({"svcbase", "svcsample", "tulvane"}));
  toolharness::UnitMail().Take(-1);
}

void ServiceTest::TearDown() { toolharness::UnitMail().Take(-1); }

KelDOMElement ServiceTest::Request(const std::string& method,
                                   const std::vector<std::pair<std::string, std::string>>& children,
                                   int connection, const char* object) {
  const std::string action = svckit::kMethodPrefix + method;
  KelEvent event = toolharness::ClientRequest(action, children, connection);
  // The element under tag 0x40010 is renamed, given the text and put back as the event object
  // before the handler sees the event.
  if (object != nullptr) {
    KelDOMElement element(event.getObject(0x40010));
    element.setNodeName(KelString("Object"));
    element.setString(KelFromUtf8(object));
    event.setEventObject(element);
  }
  const svckit::Method* m = svckit::MethodByAction(action);
  // A fatal assertion cannot be used in a function that returns a value, so the unknown method is
  // reported here and the next line skips the call.
  EXPECT_NE(m, nullptr) << method;
  if (m != nullptr) m->handler(event);
  return event.getParameters();
}

Lines ServiceTest::Published(int connection) { return toolharness::UnitMail().Take(connection); }

namespace {

std::string BinaryText(KelDOMElement parent, const char* name) {
  if (parent == nullptr) return "<none>";
  KelBinary text(parent.get(KelString(name)));
  if (text == nullptr) return "<none>";
  std::string bytes(static_cast<size_t>(text.length()), '\0');
  if (!bytes.empty()) text.read(reinterpret_cast<signed char*>(bytes.data()), 0,
                                static_cast<int>(bytes.size()));
  return bytes;
}

}  // namespace

std::string ServiceTest::ErrorText(KelDOMElement reply) {
  return BinaryText(reply == nullptr ? reply : reply.get(KelString("TVX:XError")),
                    "TVX:ErrorDescription");
}

std::string ServiceTest::Text(KelDOMElement reply) {
  return BinaryText(reply, "DSService:Message");
}

std::string ServiceTest::ErrorCode(KelDOMElement reply) {
  if (reply == nullptr) return "";
  KelDOMElement error = reply.get(KelString("TVX:XError"));
  if (error == nullptr) return "";
  return KelUtf8(error.getAttribute(KelString("TVX:ErrorCode")));
}

Lines ServiceTest::List(KelDOMElement reply, const std::vector<std::string>& children) {
  Lines out;
  if (reply == nullptr) return out;
  KelDOMElement list = reply.get(0x40023);
  if (list == nullptr) return out;
  // The tagged child holds the list itself.
  KelDOMElement inner(list.item(0));
  if (inner != nullptr && KelUtf8(inner.getNodeName()) == "KelList") list = inner;
  // The list is read by index until the first null item, which ends it.
  for (int i = 0;; ++i) {
    KelDOMElement item(list.item(i));
    if (item == nullptr) break;
    std::string line = KelUtf8(item.getNodeName());
    std::string values;
    for (const std::string& child : children) {
      KelDOMElement c = item.get(KelString(child.c_str()));
      // A child that the item lacks is left out instead of shown empty. Asking for "name" and
      // "module" on an item with only a name gives "Service0(name=tulvane)".
      if (c == nullptr) continue;
      values += (values.empty() ? "" : ",") + child + "=" + KelUtf8(c.getString());
    }
    if (!values.empty()) line += "(" + values + ")";
    out.push_back(line);
  }
  return out;
}

}  // namespace svctest
