// NBValueH: the name-base value handle with its read buffer and the walks
// over present values.
#include <cstring>
#include <new>

#include "agentaccess/attach.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "forward.h"

namespace {
using access_detail::Fwd;
using access_detail::NBValueT;
}  // namespace

// Reads name-base values through a buffer owned by the handle and walks from value to value,
// skipping those without kValuePresent. The buffer belongs to the current position, so the calls
// here that move, release or rewrite the value drop it through freeData(). Attribute searches
// borrow a temporary NBEntryH, which positions this handle by way of getAttribute or
// nextAttribute.
NBValueH::NBValueH() { rec_.kind = CIA_KIND_NAMEBASE; }
// Copies the base handle only; the source's buffer pointer is not taken over, so two handles never
// delete the same block.
NBValueH::NBValueH(const NBValueH& src) : SMValueHandle(src) {}
NBValueH& NBValueH::operator=(const NBValueH& src) {
  freeData();
  SMValueHandle::operator=(src);
  return *this;
}
NBValueH::~NBValueH() { freeData(); }

// Small values live in inline_, so only a pointer to elsewhere is deleted. Clearing data_ makes a
// second call harmless.
void NBValueH::freeData() {
  if (data_ && data_ != inline_) delete[] data_;
  data_ = nullptr;
  buffered_ = 0;
}

int NBValueH::unuse() {
  freeData();
  return SMValueHandle::unuse();
}
unsigned int NBValueH::flags() { return SMValueHandle::flags(); }
int NBValueH::flags(unsigned int f) { return SMValueHandle::flags(f & kValueFlagsMask); }

int NBValueH::setData(unsigned long size, const void* data) {
  // The caller may hand back the handle's own buffer; it must live through
  // the call.
  bool own = data_ != nullptr && data == data_;
  if (!own) freeData();
  int st = SMValueHandle::setData(size, data);
  if (own) freeData();
  return st;
}

int NBValueH::purge() {
  int st = Fwd(NBValueT(), &CIANBValueTable::purge, &rec_);
  freeData();
  return st;
}

int NBValueH::next() {
  freeData();
  return SMValueHandle::next();
}

const void* NBValueH::data(unsigned long n) {
  if (data_ && buffered_ >= n) return data_;
  return bufferData(n);
}

const void* NBValueH::bufferData(unsigned long n) {
  unsigned long want = size();
  if (n < want) want = n;
  freeData();
  unsigned char* buffer = inline_;
  if (want > sizeof inline_) {
    buffer = new (std::nothrow) unsigned char[want];
    if (!buffer) return nullptr;
  }
  // Set before the read so that freeData() on the failure path finds a heap buffer and deletes it.
  data_ = buffer;
  if (getData(want, nullptr, buffer) != 0) {
    freeData();
    return nullptr;
  }
  // Records the length asked for, not the bytes read. After data(-1) on a 10-byte value, a later
  // data() of any length is served from the buffer, so callers must take the real length from
  // size().
  buffered_ = n;
  return data_;
}

int NBValueH::nbExtractEntryID(unsigned int syntax, unsigned int* id) {
  const void* value = data(static_cast<unsigned long>(-1));
  if (!value) return ACCESS_ERR_NO_MEMORY;
  if (!CIA) return ACCESS_ERR_DB_CLOSED;
  unsigned long size = this->size();
  const unsigned int* at = nullptr;
  if (!CIA->valueEntryID(syntax, size, value, &at) || !at) return 1;
  // The ID must lie wholly inside the value the agent was given.
  const unsigned char* begin = static_cast<const unsigned char*>(value);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(at);
  // In a 12-byte value an ID at offset 8 passes, since 8 + 4 = 12, while one at offset 9 is
  // refused.
  if (p < begin || p + sizeof(uint32_t) > begin + size) return ACCESS_ERR_DAMAGED;
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  *id = v;
  return 0;
}

int NBValueH::findAttr(unsigned int entry) {
  NBEntryH e;
  if (int st = e.use(entry)) return st;
  // Released only after the entry was found, so a bad entry ID leaves the old position untouched.
  unuse();
  return e.getAttribute(this);
}

int NBValueH::findAttr(unsigned int entry, unsigned int attr) {
  NBEntryH e;
  if (int st = e.use(entry)) return st;
  unuse();
  return e.getAttribute(this, attr);
}

// The entry comes from the value's own entryID(), so the handle must still be on a value; it is
// not released first.
int NBValueH::nextAttr() {
  NBEntryH e;
  if (int st = e.use(entryID())) return st;
  return e.nextAttribute(this);
}

int NBValueH::nextPresent() {
  for (;;) {
    if (int st = next()) return st;
    if (flags() & kValuePresent) return 0;
  }
}

int NBValueH::nextPresentAttr() {
  if (int st = nextAttr()) return st;
  for (;;) {
    if (flags() & kValuePresent) return 0;
    int st = next();
    // If attribute A has values absent, absent and B has one present, next() runs twice, the
    // second giving CIA_ERR_NO_MORE_VALUES, and nextAttr() then moves to B, whose flag is tested
    // at the top.
    if (st == 0) continue;
    if (st != CIA_ERR_NO_MORE_VALUES) return st;
    if ((st = nextAttr())) return st;
  }
}

int NBValueH::findPresentAttr(unsigned int entry) {
  if (int st = findAttr(entry)) return st;
  if (flags() & kValuePresent) return 0;
  int st = nextPresent();
  if (st == CIA_ERR_NO_MORE_VALUES) return nextPresentAttr();
  return st;
}

// Walks the entry's present values until attrID() matches; without a match the status that ended
// the walk is returned.
int NBValueH::findPresentAttr(unsigned int entry, unsigned int attr) {
  if (int st = findPresentAttr(entry)) return st;
  while (attrID() != attr)
    if (int st = nextPresentAttr()) return st;
  return 0;
}

const TIMESTAMP* NBValueH::timeStamp() {
  ts_ = mts();
  return &ts_;
}

int ValueNamedIDs(NBValueH& value, std::vector<uint32_t>* ids) {
  ids->clear();
  const unsigned long size = value.size();
  const void* data = value.data(size);
  if (data == nullptr) return size == 0 ? 0 : ACCESS_ERR_VALUE_NO_DATA;
  unsigned int count = 0;
  unsigned int* listed = nullptr;
  if (int st = CIA->listValueIDs(value.attrID(), size, data, &count, &listed)) return st;
  ids->assign(listed, listed + count);
  if (listed != nullptr) CIA->freeAgentMemory(listed);
  return 0;
}
