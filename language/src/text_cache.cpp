#include "text_cache.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "sessions.h"

namespace {

// Module records and catalogue records are never freed while the registry
// lives (the cache is emptied when it goes), so their addresses name them.
struct Key {
  const moduleNode* module;
  const msgFileNode* catalogue;
  int number;
  bool operator==(const Key& o) const {
    return module == o.module && catalogue == o.catalogue && number == o.number;
  }
};

struct KeyHash {
  size_t operator()(const Key& k) const {
    size_t h = std::hash<const void*>()(k.module);
    h = h * 31 + std::hash<const void*>()(k.catalogue);
    return h * 31 + std::hash<int>()(k.number);
  }
};

// More texts than any set of catalogues holds; past it the cache starts over.
constexpr size_t kMaxTexts = 16384;

std::shared_mutex g_mu;
std::unordered_map<Key, std::string, KeyHash> g_texts;

Key KeyOf(const sessionContext* session, int number) {
  return Key{session->moduleRecord, session->catalogue, number};
}

}  // namespace

bool TVBfindKeptText(const sessionContext* session, int number, std::string* text) {
  if (session->moduleRecord == nullptr) return false;
  std::shared_lock<std::shared_mutex> read(g_mu);
  auto found = g_texts.find(KeyOf(session, number));
  if (found == g_texts.end()) return false;
  *text = found->second;
  return true;
}

void TVBkeepText(const sessionContext* session, int number, const char* text) {
  if (session->moduleRecord == nullptr || text == nullptr) return;
  std::unique_lock<std::shared_mutex> write(g_mu);
  try {
    if (g_texts.size() >= kMaxTexts) g_texts.clear();
    g_texts.emplace(KeyOf(session, number), text);
  } catch (...) {
    // Out of memory: the text is simply looked up again next time.
  }
}

void TVBforgetTexts() {
  std::unique_lock<std::shared_mutex> write(g_mu);
  g_texts.clear();
}

size_t TVBkeptTextCount() {
  std::shared_lock<std::shared_mutex> read(g_mu);
  return g_texts.size();
}
