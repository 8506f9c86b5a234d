// The process configuration, service loading (dlopen) and Kel::init/destroy.
#include "config/configuration.h"

#include <dlfcn.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/debug_log.h"
#include "core/factory.h"
#include "core/tags.h"
#include "events/dispatcher_obj.h"
#include "kel/process.h"
#include "kel/service_module.h"
#include "kelobj/bridge.h"
#include "text/utf.h"

namespace kel {
namespace {

// An entry is added only after init has returned an object, so handle and object are set in every
// entry, while destroy may be null. The object is never deleted here; it belongs to the service.
struct LoadedService {
  std::string name;
  void* handle = nullptr;
  KelObject* object = nullptr;
  KelServiceDestroyFunction destroy = nullptr;
};

std::recursive_mutex g_config_mu;  // serialises commits and stops; a service's init may commit again
std::mutex g_settings_mu;   // guards the configuration's children, held only briefly
// Entries stand in load order, which UnloadServices relies on to go backwards. Touch the vector
// only with g_config_mu held.
std::vector<LoadedService>& Loaded() {
  static auto* v = new std::vector<LoadedService>;
  return *v;
}
int g_init_count = 0;

// The share taken here is never given back, so the element's count cannot fall to zero and callers
// may keep the plain pointer.
Element* MakeNamed(const char16_t* name, int class_id) {
  auto e = std::make_unique<Element>(class_id);
  e->set_name(name);
  AddRef(e.get());  // kept by the process
  return e.release();
}

// The directory that holds libKel11: service libraries are looked up there.
std::string LibraryDirectory() {
  Dl_info info;
  // dladdr names the file that holds this function's own address: /opt/kel/libKel11.so gives
  // /opt/kel, and a name without a slash gives the current directory.
  if (dladdr(reinterpret_cast<void*>(&LibraryDirectory), &info) == 0 || info.dli_fname == nullptr) {
    return ".";
  }
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// A library name from the configuration is a plain file name: no directory
// part, so a configuration can only load libraries of the library directory.
bool PlainFileName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// A missing child gives an empty string, so LoadService needs only a test for emptiness to catch
// an absent setting.
std::string ChildText(Element* e, const char16_t* name) {
  Element* c = e->Child(name);
  return c == nullptr ? std::string() : Utf16ToUtf8(c->Text());
}

// Collects the tags of all Action elements in child order and keeps duplicates: one Action with
// two elements and another with one give three tags. Without a Subscribe element the list is
// empty.
std::vector<int> ActionsOf(Element* service) {
  std::vector<int> tags;
  Element* sub = service->Child(u"Subscribe");
  if (sub == nullptr) return tags;
  for (Node* action : sub->children()) {
    if (!action->is_element() || action->name() != u"Action") continue;
    for (Node* a : action->children()) {
      if (a->is_element()) tags.push_back(TagOf(Utf16ToUtf8(a->name())));
    }
  }
  return tags;
}

void Log(const std::string& line) { KelDebugLog(line.c_str()); }
// A declared service that does not load is a failure of the process's start:
// its reason goes to standard error as well as to the debug log.
void LogFailure(const std::string& line) {
  Log(line);
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Call with g_config_mu held. Each failure after dlopen closes the handle again, so a false result
// leaves no entry and no open library behind.
bool LoadService(Element* service) {
  std::string name = Utf16ToUtf8(service->name());
  // A name already loaded counts as success, so committing the same settings twice starts nothing
  // twice. The name alone decides: a changed library or init function under a loaded name has no
  // effect until the service has been unloaded.
  for (const LoadedService& s : Loaded()) {
    if (s.name == name) return true;
  }
  std::string lib = ChildText(service, u"Library");
  std::string init_name = ChildText(service, u"InitializeFunctionName");
  std::string destroy_name = ChildText(service, u"DestroyFunctionName");
  if (!PlainFileName(lib) || init_name.empty()) {
    LogFailure("Kel: service " + name + ": no usable library or init function");
    return false;
  }
  std::string path = LibraryDirectory() + "/" + lib;
  // The path contains a slash, so dlopen opens exactly that file and does not search its default
  // directories. RTLD_NOW makes unresolved functions fail here instead of at a later call.
  // RTLD_LOCAL keeps the service's symbols out of the lookups of libraries loaded afterwards.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    LogFailure("Kel: service " + name + ": cannot load " + path + ": " + (why ? why : ""));
    return false;
  }
  auto init = reinterpret_cast<KelServiceInitFunction>(dlsym(handle, init_name.c_str()));
  // The destroy function is optional: an empty or unfound name leaves null, which UnloadServices
  // skips, whereas a missing init function ends the load.
  auto destroy = destroy_name.empty()
                     ? nullptr
                     : reinterpret_cast<KelServiceDestroyFunction>(dlsym(handle, destroy_name.c_str()));
  if (init == nullptr) {
    LogFailure("Kel: service " + name + ": no function " + init_name);
    dlclose(handle);
    return false;
  }
  int tag = TagOf(name);
  KelDOMElement entry = Wrap<KelDOMElement>(service);
  // The name and the entry wrapper are local to this call, so init has to copy the service name if
  // it needs it later.
  KelServiceContext context{kKelServiceApiVersion, tag, name.c_str(), &entry};
  KelObject* object = init(&context);
  if (object == nullptr) {
    LogFailure("Kel: service " + name + ": init failed");
    dlclose(handle);
    return false;
  }
  // The tag goes on the implementation object behind a wrapper, or on the object itself if it
  // refers to none. It is set before Subscribe, since events may arrive on other threads from then
  // on.
  bridgeKelRObject_setService(ImplOf(*object) != nullptr ? ImplOf(*object) : object, tag);
  ProcessDispatcher()->Subscribe(object, ActionsOf(service));
  Loaded().push_back(LoadedService{name, handle, object, destroy});
  Log("Kel: service " + name + " loaded");
  return true;
}

}  // namespace

Element* ProcessConfiguration() {
  static Element* config = MakeNamed(u"Configuration", kIdConfiguration);
  return config;
}

// The returned wrapper has its own share, so the element stays valid for the caller even if a
// commit replaces the settings right afterwards.
KelServices Services() {
  std::lock_guard<std::mutex> lock(g_settings_mu);  // the share is taken under it
  static Element* empty = MakeNamed(u"Services", kIdServices);
  for (Node* c : ProcessConfiguration()->children()) {
    if (!c->is_element()) continue;
    if (Element* s = static_cast<Element*>(c)->Child(u"Services")) return Wrap<KelServices>(s);
  }
  return Wrap<KelServices>(empty);
}

// Null settings or a failed append give -1. One failing service does not stop the rest: of three
// new services, one with a bad library, two are loaded and the result is 1.
int CommitUserSettings(Element* settings) {
  if (settings == nullptr) return -1;
  std::lock_guard<std::recursive_mutex> lock(g_config_mu);
  Element* config = ProcessConfiguration();
  {
    std::lock_guard<std::mutex> settings_lock(g_settings_mu);
    // Settings already in place stay there, so committing them again only loads what is not loaded
    // yet. Services loaded from replaced settings keep running.
    if (settings->parent() != config) {
      config->RemoveAllChildren();
      if (!config->Append(settings)) return -1;
    }
  }
  // g_settings_mu is released by now: it is not recursive, and an init function that commits again
  // would deadlock on it.
  int failed = 0;
  if (Element* services = settings->Child(u"Services")) {
    for (Node* c : services->children()) {
      if (c->is_element() && !LoadService(static_cast<Element*>(c))) ++failed;
    }
  }
  return failed;
}

void UnloadServices() {
  // No lock is held while a service is unsubscribed (which waits for its
  // deliveries on other threads) or destroyed.
  std::vector<LoadedService> loaded;
  {
    std::lock_guard<std::recursive_mutex> lock(g_config_mu);
    // Taking the whole list leaves Loaded() empty, so a second caller finds nothing to unload.
    loaded.swap(Loaded());
  }
  while (!loaded.empty()) {
    LoadedService s = loaded.back();
    loaded.pop_back();
    // The order matters: deliveries end first, then the service tears itself down, and dlclose
    // comes last because the destroy function's code is in that library.
    ProcessDispatcher()->Unsubscribe(s.object);
    if (s.destroy != nullptr) s.destroy();
    dlclose(s.handle);
    Log("Kel: service " + s.name + " unloaded");
  }
}

}  // namespace kel

int Kel::init(int, int, char*) {
  std::lock_guard<std::recursive_mutex> lock(kel::g_config_mu);
  ++kel::g_init_count;
  kel::ProcessConfiguration();
  kel::ProcessDispatcher();
  return 0;
}

void Kel::destroy() {
  {
    std::lock_guard<std::recursive_mutex> lock(kel::g_config_mu);
    // Each init needs its own destroy: after two inits the first destroy lowers the count to 1 and
    // returns, and the second reaches 0 and goes on. A surplus destroy returns at once, so the
    // count never goes below zero.
    if (kel::g_init_count == 0 || --kel::g_init_count > 0) return;
  }
  // The settings are removed only after this, so destroy functions still find the configuration
  // filled.
  kel::UnloadServices();
  std::lock_guard<std::mutex> lock(kel::g_settings_mu);
  kel::ProcessConfiguration()->RemoveAllChildren();
}

int bridgeKelRConfiguration_commitUserSettings(KelObject* self, KelXPointer const&,
                                               KelDOMElement& settings) {
  // As gives null for a wrapper, so self has to be the configuration's implementation object
  // itself. An empty settings wrapper passes null on and also ends in -1.
  if (kel::As<kel::Element>(self) != kel::ProcessConfiguration()) return -1;
  return kel::CommitUserSettings(kel::As<kel::Element>(kel::ImplOf(settings)));
}

int bridgeKelRConfiguration_loadServices(KelObject* self) {
  if (kel::As<kel::Element>(self) != kel::ProcessConfiguration()) return -1;
  std::lock_guard<std::recursive_mutex> lock(kel::g_config_mu);
  int failed = 0;
  // This share keeps the services element alive through the loop, even if an init function commits
  // other settings.
  KelServices held = kel::Services();
  if (auto* services = kel::As<kel::Element>(kel::ImplOf(held))) {
    for (kel::Node* c : services->children()) {
      if (c->is_element() && !kel::LoadService(static_cast<kel::Element*>(c))) ++failed;
    }
  }
  return failed;
}

KelDOMElement KelRequestInformationList(int serviceTag) {
  return kel::RequestInformationList(serviceTag);
}
