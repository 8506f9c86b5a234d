/*
 * Keeps the live sessions and contexts in two tables behind one mutex, which each function that
 * touches them holds for its whole run. A context is stored with the session that created it, and
 * later calls must name both. State is copied in and out, so no caller holds a pointer into the
 * tables after the lock is released.
 */
#include "handles.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace vsk {
namespace {

std::mutex g_lock;
// Sessions and contexts draw from the same counter, so their numbers never coincide: a first
// session gets 1 and its first context 2. Starting at 1 leaves 0 free to report failure.
uint64_t g_next = 1;
std::set<uint64_t> g_sessions;
std::map<uint64_t, std::pair<uint64_t, ContextState>> g_contexts;  // context -> session, state

}  // namespace

uint64_t OpenSession() {
  std::lock_guard<std::mutex> hold(g_lock);
  uint64_t id = g_next++;
  g_sessions.insert(id);
  return id;
}

bool CloseSession(uint64_t session) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_sessions.erase(session) == 0) return false;
  // Contexts end with their session. erase returns the next iterator, since the erased one is no
  // longer valid.
  for (auto it = g_contexts.begin(); it != g_contexts.end();) {
    if (it->second.first == session) it = g_contexts.erase(it);
    else ++it;
  }
  return true;
}

uint64_t CreateContext(uint64_t session) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_sessions.count(session)) return 0;
  uint64_t id = g_next++;
  g_contexts[id] = {session, ContextState{}};
  return id;
}

bool DestroyContext(uint64_t session, uint64_t context) {
  std::lock_guard<std::mutex> hold(g_lock);
  auto it = g_contexts.find(context);
  if (it == g_contexts.end() || it->second.first != session) return false;
  g_contexts.erase(it);
  return true;
}

bool GetContext(uint64_t session, uint64_t context, ContextState* state) {
  std::lock_guard<std::mutex> hold(g_lock);
  auto it = g_contexts.find(context);
  if (it == g_contexts.end() || it->second.first != session) return false;
  *state = it->second.second;
  return true;
}

bool SetContext(uint64_t session, uint64_t context, const ContextState& state) {
  std::lock_guard<std::mutex> hold(g_lock);
  auto it = g_contexts.find(context);
  if (it == g_contexts.end() || it->second.first != session) return false;
  it->second.second = state;
  return true;
}

// expectedLength includes the tag and length bytes, hence the 2: for the 13-byte digest identifier
// der[1] must be 11.
bool SameOid(const unsigned char* der, const unsigned char* expected, unsigned expectedLength) {
  // The DER's own length byte bounds the read: a shorter identifier never
  // reads past its end.
  return der != nullptr && der[0] == 0x06 && der[1] == expectedLength - 2 &&
         std::memcmp(der, expected, expectedLength) == 0;
}

}  // namespace vsk
