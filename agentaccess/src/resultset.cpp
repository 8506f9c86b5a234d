// SMResultSetHandle: each operation is one call of the result set table.
#include "agentaccess/iterator.h"
#include "forward.h"

namespace {
using access_detail::Fwd;
using access_detail::SetT;
}  // namespace
using T = CIAResultSetTable;

// Turns result set operations into calls on the result set table, which receives rec_ each time to
// tell it which set is meant. Copying, assignment and destruction call Fwd bare, while the other
// operations go through READ, which also supplies their return. Items are untyped memory: the
// caller passes an address and a size, and comparison is left to the callbacks.
SMResultSetHandle::SMResultSetHandle() = default;
SMResultSetHandle::SMResultSetHandle(const SMResultSetHandle& src) : SMResultSet_Base(), SMHandleRecord() {
  // The bases are default-constructed, so the kind has to be carried over by hand. The handle is
  // zeroed before duplicate fills in the record.
  rec_.kind = src.rec_.kind;
  rec_.handle = 0;
  Fwd(SetT(), &T::duplicate, &rec_, &src.rec_);
}
SMResultSetHandle& SMResultSetHandle::operator=(const SMResultSetHandle& src) {
  Fwd(SetT(), &T::assign, &rec_, &src.rec_);
  return *this;
}
// The record is freed directly, with no separate release step before it.
SMResultSetHandle::~SMResultSetHandle() { Fwd(SetT(), &T::free, &rec_); }

int SMResultSetHandle::setup(char* name, SMItemCompareCallBack cb, void* context,
                             unsigned long itemSize, bool a, bool b) {
  READ(Fwd(SetT(), &T::setup, &rec_, name, cb, context, itemSize, a, b));
}
int SMResultSetHandle::setSortCallback(SMSortCallBack cb, void* context) {
  READ(Fwd(SetT(), &T::setSortCallback, &rec_, cb, context));
}
unsigned long SMResultSetHandle::getTotalItems() { READ(Fwd(SetT(), &T::getTotalItems, &rec_)); }
int SMResultSetHandle::addItem(void* item, unsigned long size) {
  READ(Fwd(SetT(), &T::addItem, &rec_, item, size));
}
int SMResultSetHandle::sortItems(unsigned long* count) {
  READ(Fwd(SetT(), &T::sortItems, &rec_, count));
}
// This and the four moves below share one argument order: buffer, its size, then used.
int SMResultSetHandle::currentItem(void* buffer, unsigned long size, unsigned long* used) {
  READ(Fwd(SetT(), &T::currentItem, &rec_, buffer, size, used));
}
int SMResultSetHandle::nextItem(void* buffer, unsigned long size, unsigned long* used) {
  READ(Fwd(SetT(), &T::nextItem, &rec_, buffer, size, used));
}
int SMResultSetHandle::prevItem(void* buffer, unsigned long size, unsigned long* used) {
  READ(Fwd(SetT(), &T::prevItem, &rec_, buffer, size, used));
}
int SMResultSetHandle::firstItem(void* buffer, unsigned long size, unsigned long* used) {
  READ(Fwd(SetT(), &T::firstItem, &rec_, buffer, size, used));
}
int SMResultSetHandle::lastItem(void* buffer, unsigned long size, unsigned long* used) {
  READ(Fwd(SetT(), &T::lastItem, &rec_, buffer, size, used));
}
int SMResultSetHandle::findItem(void* key, void* a, SMItemCompareCallBack cb, void* context) {
  READ(Fwd(SetT(), &T::findItem, &rec_, key, a, cb, context));
}
// Here size and buffer come after the key, unlike the overload above, whose second argument is a
// bare pointer; this form goes to findItemEx.
int SMResultSetHandle::findItem(void* key, unsigned long size, void* buffer, unsigned long* used,
                                SMItemCompareCallBack cb, void* context) {
  READ(Fwd(SetT(), &T::findItemEx, &rec_, key, size, buffer, used, cb, context));
}
