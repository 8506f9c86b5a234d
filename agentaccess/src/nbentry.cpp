// NBPartitionH and NBEntryH: the name-base kind, purge through the name-base
// tables, and the walks over present children.
#include "agentaccess/namebase.h"
#include "forward.h"

namespace {
using access_detail::Fwd;
using access_detail::NBEntryT;
}  // namespace

// Adapts the generic SM partition and entry handles to the name base by stamping rec_.kind and
// then delegating; the entry purge alone goes straight to the name-base table. Zero means success,
// so the walks stop at the first nonzero status, whether an error or the end of the siblings.
// Attribute reads empty the caller's value first, because its buffer belongs to the value it was
// on before.
NBPartitionH::NBPartitionH() { rec_.kind = CIA_KIND_NAMEBASE; }
NBPartitionH::~NBPartitionH() = default;

NBEntryH::NBEntryH() { rec_.kind = CIA_KIND_NAMEBASE; }
NBEntryH::~NBEntryH() = default;

int NBEntryH::use(unsigned int id) { return SMEntryHandle::use(id); }
int NBEntryH::use(unsigned int id, const TIMESTAMP* cts) { return SMEntryHandle::use(id, cts); }
int NBEntryH::purge() { return Fwd(NBEntryT(), &CIANBEntryTable::purge, &rec_); }
int NBEntryH::child() { return SMEntryHandle::child(); }

int NBEntryH::child(unsigned int id) {
  if (int st = use(id)) return st;
  return child();
}

int NBEntryH::presentChild(unsigned int id) {
  if (int st = child(id)) return st;
  if (flags() & kEntryPresent) return 0;
  return presentSibling();
}

// Steps once before testing the flag, so a repeated call from a present entry moves on instead of
// returning the same one.
int NBEntryH::presentSibling() {
  for (;;) {
    if (int st = sibling()) return st;
    if (flags() & kEntryPresent) return 0;
  }
}

int NBEntryH::getAttribute(NBValueH* value) {
  if (value) value->freeData();
  return SMEntryHandle::getAttribute(value);
}
int NBEntryH::getAttribute(NBValueH* value, unsigned int attr) {
  if (value) value->freeData();
  return SMEntryHandle::getAttribute(value, attr);
}
int NBEntryH::nextAttribute(NBValueH* value) {
  if (value) value->freeData();
  return SMEntryHandle::nextAttribute(value);
}

NBPartitionH& NBPartitionH::operator=(const NBPartitionH& src) {
  SMPartitionHandle::operator=(src);
  return *this;
}

NBEntryH& NBEntryH::operator=(const NBEntryH& src) {
  SMEntryHandle::operator=(src);
  return *this;
}

int NBEntryH::getAttribute(NBValueH* value, unsigned int attr, const TIMESTAMP& cts) {
  value->freeData();
  return SMEntryHandle::getAttribute(value, attr, cts);
}

// The pointer leads into this handle: the next call overwrites ts_, and it must not outlive the
// handle.
const TIMESTAMP* NBEntryH::creationTime() {
  ts_ = cts();
  return &ts_;
}
