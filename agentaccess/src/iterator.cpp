// SMIteratorHandle: each operation is one call of the iterator table.
#include "agentaccess/iterator.h"
#include "forward.h"

namespace {
using access_detail::Fwd;
using access_detail::IterT;
using access_detail::kShared;
}  // namespace
using T = CIAIteratorTable;

namespace {
// Carries query building, positioning and stepping to the agent's iterator table, with rec_ as the
// iterator's identity. A caller adds attributes, operators and values, then moves with calls such
// as first and next, which hand over the record of the caller's entry handle so that the agent
// works on that handle directly. Calls that reach the table assert the shared lock, apart from
// copying, assigning and destroying. Search and addEntryPredicate are refused without reaching the
// table.
CIAHandle* Rec(SMEntryHandle* e) { return e ? e->record() : nullptr; }
}  // namespace

SMIteratorHandle::SMIteratorHandle() = default;
// The bases and entry_ are built afresh, so the source's record is not copied member by member and
// its entry is not carried over. The duplicate slot then produces the new iterator.
SMIteratorHandle::SMIteratorHandle(const SMIteratorHandle& src)
    : SMIteratorHandle_Base(), SMHandleRecord(), entry_() {
  rec_.kind = src.rec_.kind;
  // A zero handle marks the destination as empty before duplicate fills it, and is what remains
  // when no table is bound.
  rec_.handle = 0;
  Fwd(IterT(), &T::duplicate, &rec_, &src.rec_);
}
SMIteratorHandle& SMIteratorHandle::operator=(const SMIteratorHandle& src) {
  Fwd(IterT(), &T::assign, &rec_, &src.rec_);
  return *this;
}
SMIteratorHandle::~SMIteratorHandle() {
  // The entry is released while the iterator's record still exists. The destructor of entry_ runs
  // after this body, when the record has already been freed.
  entry_.unuse();
  Fwd(IterT(), &T::free, &rec_);
}

// The refusal is the same with or without a login, and no lock is asserted because no agent call
// follows.
int SMIteratorHandle::Search() { return ACCESS_ERR_NOT_OFFERED; }
int SMIteratorHandle::addAttrID(unsigned int attr, SYS_IDS sys, unsigned int a, unsigned int b) {
  // Written out instead of using READ, because two returns share the one assertion. AssertLock is
  // found through the namespace of kShared's enum type; a plain int argument would not bring it
  // into scope.
  AssertLock(kShared);
  // A b of 0 takes the shorter slot, which has no such parameter: b = 0 calls addAttrID with a,
  // while b = 2 calls addAttrIDEx with a and 2.
  if (b == 0) return Fwd(IterT(), &T::addAttrID, &rec_, attr, sys, a);
  return Fwd(IterT(), &T::addAttrIDEx, &rec_, attr, sys, a, b);
}
int SMIteratorHandle::addOperator(SMOpTypes op) { READ(Fwd(IterT(), &T::addOperator, &rec_, op)); }
int SMIteratorHandle::addValue(unsigned int syntax, void* data, int size) {
  READ(Fwd(IterT(), &T::addValue, &rec_, syntax, data, size));
}
int SMIteratorHandle::addPredicate(SMPredicateCallBack cb, void* context) {
  READ(Fwd(IterT(), &T::addPredicate, &rec_, cb, context));
}
int SMIteratorHandle::setDuplicatesMode(bool on) {
  READ(Fwd(IterT(), &T::setDuplicatesMode, &rec_, on));
}
int SMIteratorHandle::clear() { READ(Fwd(IterT(), &T::clear, &rec_)); }
int SMIteratorHandle::setValidationCallback(SMValidationCallBack cb, void* context) {
  READ(Fwd(IterT(), &T::setValidationCallback, &rec_, cb, context));
}
int SMIteratorHandle::setProgressCallBack(SMStatusCallBack cb, void* context) {
  READ(Fwd(IterT(), &T::setProgressCallBack, &rec_, cb, context));
}
int SMIteratorHandle::getState(int* state) { READ(Fwd(IterT(), &T::getState, &rec_, state)); }
int SMIteratorHandle::setSubtreeRoot(unsigned int id) {
  READ(Fwd(IterT(), &T::setSubtreeRoot, &rec_, id));
}
int SMIteratorHandle::setScope(SmiQueryScope scope, unsigned int a, unsigned int b) {
  READ(Fwd(IterT(), &T::setScope, &rec_, scope, a, b));
}
int SMIteratorHandle::setIndex(unsigned int index) {
  READ(Fwd(IterT(), &T::setIndex, &rec_, index));
}
int SMIteratorHandle::setOrderIndex(unsigned int* a, unsigned int* b) {
  READ(Fwd(IterT(), &T::setOrderIndex, &rec_, a, b));
}
int SMIteratorHandle::getIndex(unsigned int* a, unsigned int* b) {
  READ(Fwd(IterT(), &T::getIndex, &rec_, a, b));
}
// A null e is passed on as a null record. The returned status, not the handle, tells whether the
// move was made.
int SMIteratorHandle::first(SMEntryHandle* e, int a) {
  READ(Fwd(IterT(), &T::first, &rec_, Rec(e), a));
}
int SMIteratorHandle::last(SMEntryHandle* e, int a) {
  READ(Fwd(IterT(), &T::last, &rec_, Rec(e), a));
}
int SMIteratorHandle::next(SMEntryHandle* e, int a, unsigned int* b) {
  READ(Fwd(IterT(), &T::next, &rec_, Rec(e), a, b));
}
int SMIteratorHandle::prev(SMEntryHandle* e, int a, unsigned int* b) {
  READ(Fwd(IterT(), &T::prev, &rec_, Rec(e), a, b));
}
int SMIteratorHandle::current(SMEntryHandle* e) { READ(Fwd(IterT(), &T::current, &rec_, Rec(e))); }
int SMIteratorHandle::getCount(int a, int b, int* count) {
  READ(Fwd(IterT(), &T::getCount, &rec_, a, b, count));
}
// The other iterator is handed over by its own record, not by a copy.
int SMIteratorHandle::setQuery(SMIteratorHandle& other) {
  READ(Fwd(IterT(), &T::setQuery, &rec_, other.record()));
}
int SMIteratorHandle::positionTo(int a, int b) { READ(Fwd(IterT(), &T::positionTo, &rec_, a, b)); }
// The argument type picks the slot: two ints go to positionTo, an iterator to positionToIterator
// and an entry to positionToEntry.
int SMIteratorHandle::positionTo(SMIteratorHandle& other) {
  READ(Fwd(IterT(), &T::positionToIterator, &rec_, other.record()));
}
int SMIteratorHandle::positionTo(SMEntryHandle& e) {
  READ(Fwd(IterT(), &T::positionToEntry, &rec_, e.record()));
}
int SMIteratorHandle::getPosition(int* p) { READ(Fwd(IterT(), &T::getPosition, &rec_, p)); }
int SMIteratorHandle::positionToAbs(unsigned long position, bool a, int b, unsigned long* c) {
  READ(Fwd(IterT(), &T::positionToAbs, &rec_, position, a, b, c));
}
int SMIteratorHandle::getAbsPosition(unsigned long* p) {
  READ(Fwd(IterT(), &T::getAbsPosition, &rec_, p));
}
// The answer comes through out, and the return value is a status. With no table bound out is left
// as it was.
int SMIteratorHandle::isAbsPositionable(bool* out) {
  READ(Fwd(IterT(), &T::isAbsPositionable, &rec_, out));
}
int SMIteratorHandle::getAbsCount(unsigned long* count) {
  READ(Fwd(IterT(), &T::getAbsCount, &rec_, count));
}
int SMIteratorHandle::atPosition(int a, bool* out) {
  READ(Fwd(IterT(), &T::atPosition, &rec_, a, out));
}
int SMIteratorHandle::isPositionable(bool* out) {
  READ(Fwd(IterT(), &T::isPositionable, &rec_, out));
}
// Both entries are references, so two records are always passed; the comparison comes back through
// the pointers and not as the return value.
int SMIteratorHandle::compareEntries(SMEntryHandle& a, SMEntryHandle& b, int c, int* order,
                                     bool* d, unsigned int* e) {
  READ(Fwd(IterT(), &T::compareEntries, &rec_, a.record(), b.record(), c, order, d, e));
}
int SMIteratorHandle::addEntryPredicate(SMEntryPredicateCallBack, void*) {
  return ACCESS_ERR_NOT_OFFERED;
}
