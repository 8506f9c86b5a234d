// SMPartitionHandle: each operation is one call of the partition table.
#include "agentaccess/handles.h"
#include "forward.h"

namespace {
using access_detail::Fwd;
using access_detail::PartT;
}  // namespace
using T = CIAPartitionTable;

// Turns partition operations into calls on the partition table, with rec_ carrying the handle's
// state from one call to the next. Most bodies are a READ or WRITE macro around Fwd, and as no
// return statement follows, the macro has to supply it. Copying, assignment, destruction and unuse
// call Fwd bare. Getters and setters share a name and differ by their argument, the setters
// returning an int.
SMPartitionHandle::SMPartitionHandle() = default;
SMPartitionHandle::SMPartitionHandle(const SMPartitionHandle& src) : SMPartitionHandle_Base() {
  // The kind is copied and the handle zeroed before duplicate runs, so the table is given a
  // destination record that already has the source's kind and carries no handle of its own.
  rec_.kind = src.rec_.kind;
  rec_.handle = 0;
  Fwd(PartT(), &T::duplicate, &rec_, &src.rec_);
}
// An assignment cannot return a status, so the one from the table is dropped; the same holds for
// the copy constructor.
SMPartitionHandle& SMPartitionHandle::operator=(const SMPartitionHandle& src) {
  Fwd(PartT(), &T::assign, &rec_, &src.rec_);
  return *this;
}
SMPartitionHandle::~SMPartitionHandle() {
  // The position is given up before the record is freed. The qualified name fixes the call to this
  // class's own unuse, whatever a derived handle defines.
  SMPartitionHandle::unuse();
  Fwd(PartT(), &T::free, &rec_);
}

int SMPartitionHandle::Search() { READ(Fwd(PartT(), &T::search, &rec_)); }
unsigned int SMPartitionHandle::id() { READ(Fwd(PartT(), &T::id, &rec_)); }
unsigned int SMPartitionHandle::rootID() { READ(Fwd(PartT(), &T::rootID, &rec_)); }
int SMPartitionHandle::rootID(unsigned int id) { READ(Fwd(PartT(), &T::setRootID, &rec_, id)); }
unsigned int SMPartitionHandle::flags() { READ(Fwd(PartT(), &T::flags, &rec_)); }
int SMPartitionHandle::flags(unsigned int f) { READ(Fwd(PartT(), &T::setFlags, &rec_, f)); }
unsigned int SMPartitionHandle::type() { READ(Fwd(PartT(), &T::type, &rec_)); }
int SMPartitionHandle::type(unsigned int t) { READ(Fwd(PartT(), &T::setType, &rec_, t)); }
// The table's value is itself the return value, so there is no separate status to test.
unsigned int SMPartitionHandle::state() { READ(Fwd(PartT(), &T::state, &rec_)); }
int SMPartitionHandle::state(unsigned int s) { READ(Fwd(PartT(), &T::setState, &rec_, s)); }
TIMESTAMP SMPartitionHandle::lastTimeStampIssued() {
  READ(Fwd(PartT(), &T::lastTimeStampIssued, &rec_));
}
// The reference is handed on as an address, so the caller's TIMESTAMP must stay valid for the
// length of the call.
int SMPartitionHandle::lastTimeStampIssued(TIMESTAMP& ts) {
  READ(Fwd(PartT(), &T::setLastTimeStampIssued, &rec_, &ts));
}
int SMPartitionHandle::use(unsigned int id) { READ(Fwd(PartT(), &T::use, &rec_, id)); }
int SMPartitionHandle::unuse() { return Fwd(PartT(), &T::unuse, &rec_); }
int SMPartitionHandle::purge() { WRITE(Fwd(PartT(), &T::purge, &rec_)); }
int SMPartitionHandle::entryCount(unsigned int* count) {
  READ(Fwd(PartT(), &T::entryCount, &rec_, count));
}
unsigned long long SMPartitionHandle::partitionSize() {
  READ(Fwd(PartT(), &T::partitionSize, &rec_));
}
int SMPartitionHandle::addToChangeCache(unsigned int e) {
  WRITE(Fwd(PartT(), &T::addToChangeCache, &rec_, e));
}
int SMPartitionHandle::removeFromChangeCache(unsigned int e) {
  WRITE(Fwd(PartT(), &T::removeFromChangeCache, &rec_, e));
}
int SMPartitionHandle::isInChangeCache(unsigned int e) {
  READ(Fwd(PartT(), &T::isInChangeCache, &rec_, e));
}
// The entry comes back through e. The shared rec_ is all that links this call to the
// nextInChangeCache steps on this side, so make the whole walk with one handle.
int SMPartitionHandle::firstInChangeCache(unsigned int* e) {
  READ(Fwd(PartT(), &T::firstInChangeCache, &rec_, e));
}
int SMPartitionHandle::nextInChangeCache(unsigned int* e) {
  READ(Fwd(PartT(), &T::nextInChangeCache, &rec_, e));
}
int SMPartitionHandle::clearChangeCache() { WRITE(Fwd(PartT(), &T::clearChangeCache, &rec_)); }
// The longer overloads reach separate table functions, the ones ending in Ex, and add a
// caller-owned data buffer and a timestamp. Picking an overload by its arguments therefore also
// picks the table function.
int SMPartitionHandle::addToChangeCache(unsigned int e, unsigned long size, char* data,
                                        TIMESTAMP* ts) {
  READ(Fwd(PartT(), &T::addToChangeCacheEx, &rec_, e, size, data, ts));
}
int SMPartitionHandle::firstInChangeCache(unsigned long size, char* data, unsigned long* used,
                                          unsigned int* e, TIMESTAMP* ts) {
  READ(Fwd(PartT(), &T::firstInChangeCacheEx, &rec_, size, data, used, e, ts));
}
int SMPartitionHandle::nextInChangeCache(unsigned long size, char* data, unsigned long* used,
                                         unsigned int* e, TIMESTAMP* ts) {
  READ(Fwd(PartT(), &T::nextInChangeCacheEx, &rec_, size, data, used, e, ts));
}
// Has only the long form; its arguments are those of the long first and next calls, in the same
// order.
int SMPartitionHandle::positionInChangeCache(unsigned long size, char* data, unsigned long* used,
                                             unsigned int* e, TIMESTAMP* ts) {
  READ(Fwd(PartT(), &T::positionInChangeCache, &rec_, size, data, used, e, ts));
}
