/*
 * Stands in for the parts of the manager and the message library that the connection methods call,
 * and runs those methods for tests. The counters and the planted fault are process-wide atomics,
 * since methods may run on several threads. Call builds a request, runs a method on it and reads
 * the answers from the same parameters. LoginRoute instead lets the dispatcher reach
 * CM_getlogininfo: the event goes to a bridge object, which passes it to the real handler.
 */
#include "manager_doubles.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "../../../src/core/module.h"
#include "../../../src/datastore/datastore.h"
#include "tree/codepage.h"
#include "tulvanemsg/convert.h"
#include "tulvanemsg/messages.h"

namespace {
std::atomic<int> dataStoreStops{0};
std::atomic<int> failNextSession{0};
std::atomic<long> openSessions{0};
// Starts at 1 so that a session handed out is not null, which closeSession ignores.
std::atomic<intptr_t> nextSession{1};
}  // namespace

// ---- module state ------------------------------------------------------------
Pmx_ModHandle_t* MgrModuleHandle() { return nullptr; }
Pmx_MemTag_t* MgrMemTag() { return nullptr; }
KelObject* MgrBridge() { return nullptr; }
int MgrOwnerTag() { return KelNameToTag("TulvaneMgr"); }

// ---- data store --------------------------------------------------------------
extern "C" void DataMgrClean(void) { ++dataStoreStops; }

// ---- message library: the client's code page is UTF-8 --------------------------
extern "C" {
int openSession(int, const char*, void** session) {
  *session = nullptr;
  // The exchange clears the fault as it reads it, so exactly one open fails. That open is not
  // counted and leaves the session null.
  if (int code = failNextSession.exchange(0)) return code;
  ++openSessions;
  *session = reinterpret_cast<void*>(nextSession++);
  return 0;
}
int closeSession(void* session) {
  // A null session is not counted down, so a close after a failed open keeps the balance at zero.
  if (session != nullptr) --openSessions;
  return 0;
}
int unicodeToLocalString(void*, char, unsigned short, const unsigned short* text, int* length,
                         char* buffer) {
  size_t units = 0;
  while (text[units] != 0) ++units;
  std::vector<char> out(units * 3 + 1);
  if (UniToLocal(0, 0, 0, 0, text, out.size(), out.data()) != 0) return -7896;
  size_t n = std::strlen(out.data());
  if (n == 0) return 0;  // an empty result leaves length and buffer alone
  // On entry length is the buffer's capacity, on return the text's length without the NUL. "TREE"
  // needs 5 bytes and reports 4; text of 256 bytes is refused by a 256-byte buffer, which stays
  // untouched.
  if (static_cast<int>(n) + 1 > *length) {
    *length = static_cast<int>(n);
    return static_cast<int>(0xEB4ED014);
  }
  std::memcpy(buffer, out.data(), n + 1);
  *length = static_cast<int>(n);
  return 0;
}
}

namespace tvtest {

int DataStoreStops() { return dataStoreStops.load(); }
void FailNextSession(int code) { failNextSession = code; }
long OpenMessageSessions() { return openSessions.load(); }

// ---- method harness ------------------------------------------------------------
Call::Call(int32_t c)
    : event(KelGetObject(0x400E4, KelNameToTag("tester"))),
      params(event.getObject(0x40010)),
      connection(c) {
  params.setNodeName(KelString("params"));
  // For -1 the child is left out, yet the connection member still carries -1 into the request.
  if (c != -1) params.set(KelString("Connection"), static_cast<int>(c));
  event.setParameters(params);
}

uint32_t Call::Run(MgrMethod method) {
  // The request is built on the Call's own parameters, so a method's answers can be read
  // afterwards, and a second Run starts with what the first one left.
  MgrRequest req{event, params, connection};
  return method(req);
}

bool Call::Has(const char* name) { return params.get(KelString(name)) != nullptr; }

std::string Call::Text(const char* name) {
  KelDOMElement e = params.get(KelString(name));
  if (e == nullptr) return "<none>";
  KelString s = e.getString();
  if (s == nullptr) return "";
  std::u16string u(static_cast<size_t>(s.length()), u'\0');
  if (!u.empty()) s.getChars(0, s.length(), reinterpret_cast<unsigned short*>(u.data()), 0);
  std::vector<char> out(u.size() * 3 + 1);
  UniToLocal(0, 0, 0, 0, reinterpret_cast<const uint16_t*>(u.c_str()), out.size(), out.data());
  return out.data();
}

// Only for a child known to be set, as there is no marker for a missing one; Has tells the
// difference.
long Call::Integer(const char* name) { return params.get(KelString(name)).getInteger(); }

std::string Call::Bytes(const char* name) {
  KelIOStream s(params.get(KelString(name)));
  if (s == nullptr) return "<none>";
  int n = s.length();
  // The stream's length sizes the result, so NUL bytes inside or at the end are kept, as the name
  // checks need.
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) s.read(reinterpret_cast<signed char*>(out.data()), 0, n);
  s.close();
  return out;
}

// ---- the getlogininfo route ----------------------------------------------------
namespace {

class RealDispatcher : public KelObject {
 public:
  RealDispatcher() : KelObject(nullptr, reinterpret_cast<KelDummy*>(0x40006)) {}
  unsigned long isBridge() const override { return 0; }
  void eventHandler(KelEvent& event) override {
    KelDOMElement params = event.getParameters();
    if (params == nullptr) return;
    KelDOMElement c = params.get(KelString("Connection"));
    // An event without the child counts as connection -1, the same convention as in Call.
    MgrRequest req{event, params, c == nullptr ? -1 : static_cast<int32_t>(c.getInteger())};
    // The method's code is dropped here; whoever sent the event sees only what was set in the
    // parameters.
    CM_getlogininfo(req);
  }
};

class BridgeDispatcher : public KelObject {
 public:
  explicit BridgeDispatcher(KelObject const& real) : KelObject(nullptr, nullptr) {
    KelBridgeCopyCtor(this, real);
  }
  // The bridge handles nothing itself but forwards to the object bound in its constructor, which
  // must outlive it.
  void eventHandler(KelEvent& event) override { getRealKelObj()->eventHandler(event); }
};

}  // namespace

struct LoginRoute::Impl {
  // Must be declared before the bridge: members are built in this order and destroyed in reverse,
  // so the bridge never refers to a dead object.
  RealDispatcher real;
  BridgeDispatcher bridge{real};
};

LoginRoute::LoginRoute() : impl_(new Impl) {
  impl_->bridge.setService(KelNameToTag("TulvaneMgr"));
  KelEvent filter(impl_->bridge.getObject(0x400E4));
  // Only events of this name reach the bridge, so the other methods have no route here.
  filter.set(KelString("kastrin.tulvane.connmgr.getlogininfo"));
  KelProcess::getDispatcher().subscribe(impl_->bridge, filter);
}

LoginRoute::~LoginRoute() {
  // Must come before the delete, or the dispatcher could still deliver an event to a destroyed
  // bridge.
  KelProcess::getDispatcher().unsubscribe(impl_->bridge);
  delete impl_;
}

}  // namespace tvtest
