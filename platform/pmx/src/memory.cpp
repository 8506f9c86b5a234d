// Memory tags and tagged allocation. Each block carries a small header that
// points at its tag's counters, so Pmx_free needs no table look-up and a tag
// may be freed before the last of its blocks.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "handles.h"
#include "modules.h"

namespace pmx {
namespace {

struct TagState {
  std::atomic<uint64_t> blocks{0};
  std::atomic<uint64_t> bytes{0};
  // One reference for the tag handle and one per live block.
  std::atomic<uint64_t> refs{1};
  std::string module;

  void release() {
    if (refs.fetch_sub(1) == 1) delete this;
  }
};

// The tag handle's hold on its counters. A call that found the handle keeps
// the counters alive until it is done, even if the tag is freed meanwhile.
struct TagRef {
  TagState* state;
  ~TagRef() {
    if (state != nullptr) state->release();
  }
};

constexpr uint64_t kMagic = 0x706d78626c6b2121ull;  // "pmxblk!!"
constexpr uint64_t kFreed = 0x706d786672656521ull;

// 32 bytes keeps the caller's block aligned as malloc's own.
struct alignas(16) Header {
  uint64_t magic;
  TagState* tag;
  size_t size;
  uint64_t reserved;
};
static_assert(sizeof(Header) == 32);

HandleTable<TagRef>& tags() {
  // Never destroyed: detached threads and late unloads may still call in
  // while the process exits.
  static auto* table = new HandleTable<TagRef>();
  return *table;
}

TagState& untagged() {
  static TagState* state = new TagState();  // lives for the process
  return *state;
}

}  // namespace
}  // namespace pmx

namespace {
using pmx::guarded;
using pmx::Header;
using pmx::kFreed;
using pmx::kMagic;
using pmx::lookupModuleName;
using pmx::TagRef;
using pmx::tags;
using pmx::TagState;
using pmx::toHandle;
using pmx::untagged;
}  // namespace

extern "C" {

int Pmx_AllocMemTag(Pmx_ModHandle_t* module, Pmx_MemTag_t** tag) {
  return guarded([&]() -> int {
    if (tag == nullptr) return PMX_ERR_BAD_PARAM;
    *tag = nullptr;
    std::string name = "(none)";
    if (module != nullptr && !lookupModuleName(module, &name)) return PMX_ERR_BAD_HANDLE;
    auto ref = std::make_shared<TagRef>();
    ref->state = new (std::nothrow) TagState();
    if (ref->state == nullptr) return PMX_ERR_NO_MEMORY;
    ref->state->module = name;
    *tag = toHandle<Pmx_MemTag_t>(tags().add(ref));
    return PMX_OK;
  });
}

int Pmx_FreeMemTag(Pmx_MemTag_t** tag) {
  if (tag == nullptr) return PMX_ERR_BAD_PARAM;
  auto ref = tags().take(*tag);
  if (ref == nullptr) return PMX_ERR_BAD_HANDLE;
  *tag = nullptr;
  TagState* state = ref->state;
  uint64_t blocks = state->blocks.load();
  int rc = PMX_OK;
  if (blocks != 0) {
    fprintf(stderr,
            "libpmx: memory tag of module %s freed with %" PRIu64
            " live block(s), %" PRIu64 " byte(s)\n",
            state->module.c_str(), blocks, state->bytes.load());
    rc = PMX_ERR_IN_USE;
  }
  return rc;
}

int Pmx_MemTagStats(Pmx_MemTag_t* tag, uint64_t* liveBlocks, uint64_t* liveBytes) {
  if (liveBlocks == nullptr || liveBytes == nullptr) return PMX_ERR_BAD_PARAM;
  TagState* state = &untagged();
  std::shared_ptr<TagRef> ref;
  if (tag != nullptr) {
    ref = tags().find(tag);
    if (ref == nullptr) return PMX_ERR_BAD_HANDLE;
    state = ref->state;
  }
  *liveBlocks = state->blocks.load();
  *liveBytes = state->bytes.load();
  return PMX_OK;
}

void* Pmx_malloc(size_t size, Pmx_MemTag_t* tag) {
  TagState* state = &untagged();
  std::shared_ptr<TagRef> ref;
  if (tag != nullptr) {
    ref = tags().find(tag);
    if (ref == nullptr) return nullptr;
    state = ref->state;
  }
  if (size > SIZE_MAX - sizeof(Header)) return nullptr;
  auto* header = static_cast<Header*>(malloc(sizeof(Header) + size));
  if (header == nullptr) return nullptr;
  header->magic = kMagic;
  header->tag = state;
  header->size = size;
  header->reserved = 0;
  state->refs.fetch_add(1);
  state->blocks.fetch_add(1);
  state->bytes.fetch_add(size);
  return header + 1;
}

char* Pmx_strdup(const char* text, Pmx_MemTag_t* tag) {
  if (text == nullptr) return nullptr;
  size_t length = strlen(text);
  auto* copy = static_cast<char*>(Pmx_malloc(length + 1, tag));
  if (copy != nullptr) memcpy(copy, text, length + 1);
  return copy;
}

void Pmx_free(void* block) {
  if (block == nullptr) return;
  Header* header = static_cast<Header*>(block) - 1;
  if (header->magic != kMagic) {
    // A foreign or twice-freed block: leaking it is safer than corrupting
    // the heap.
    fprintf(stderr, "libpmx: Pmx_free of a block it did not allocate (%p)\n", block);
    return;
  }
  header->magic = kFreed;
  TagState* state = header->tag;
  state->blocks.fetch_sub(1);
  state->bytes.fetch_sub(header->size);
  free(header);
  state->release();
}

}  // extern "C"
