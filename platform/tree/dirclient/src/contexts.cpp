/*
 * Keeps the process-wide map from handles to shared context records, with one mutex around each
 * add, lookup and removal. The lock covers the map only, not the records handed out. Removing a
 * handle stops later lookups, while a caller that already holds the record keeps it alive.
 */
#include "contexts.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstdint>
#include <map>
#include <mutex>

#include "tree/codes.h"

namespace dirclient {

namespace {

struct Table {
  std::mutex lock;
  std::map<int32_t, std::shared_ptr<Context>> contexts;
  int32_t next = 1;
};

Table& table() {
  static Table t;
  return t;
}

}  // namespace

// Runs when the last holder lets go. Declaring it also leaves Context without an implicit move, so
// std::move on a record copies it, and each copy wipes its own credential.
Context::~Context() {
  if (!credential.empty()) OPENSSL_cleanse(credential.data(), credential.size());
}

int AddContext(std::shared_ptr<Context> context, int32_t* handle) {
  Table& t = table();
  std::lock_guard<std::mutex> l(t.lock);
  // Handles count up and are never handed out twice, so a stale one is
  // refused rather than reaching another caller's context.
  if (t.next == INT32_MAX) return DS_ERR_NO_MEMORY;
  *handle = t.next++;
  t.contexts[*handle] = std::move(context);
  return DS_OK;
}

std::shared_ptr<Context> FindContext(int32_t handle) {
  Table& t = table();
  std::lock_guard<std::mutex> l(t.lock);
  auto it = t.contexts.find(handle);
  return it == t.contexts.end() ? nullptr : it->second;
}

std::shared_ptr<Context> TakeContext(int32_t handle) {
  Table& t = table();
  std::lock_guard<std::mutex> l(t.lock);
  auto it = t.contexts.find(handle);
  if (it == t.contexts.end()) return nullptr;
  std::shared_ptr<Context> c = std::move(it->second);
  t.contexts.erase(it);
  return c;
}

}  // namespace dirclient
