// SMEntryHandle: each operation is one call of the entry table.
#include "agentaccess/handles.h"
#include "forward.h"

namespace {
using access_detail::EntryT;
using access_detail::Fwd;
}  // namespace
using T = CIAEntryTable;

namespace {
// Carries an entry handle's work to the agent: a method passes the address of its own rec_ and its
// arguments to one slot of the table that EntryT() looks up at the time of the call. READ and
// WRITE first assert the shared or exclusive agent lock, so callers take the lock before they work
// through a handle; copying, assigning, destroying and unuse assert none. Without a bound table
// Fwd answers ACCESS_ERR_DB_CLOSED for int slots and an empty value for others, so a handle may
// exist before login. Rec lets the value handle be optional: null stays null.
CIAHandle* Rec(SMValueHandle* v) { return v ? v->record() : nullptr; }
}  // namespace

// The kind is read from the access options at this moment, so SetAccessOptions has to run before
// the handle is built; changing the options later does not alter this record.
SMEntryHandle::SMEntryHandle() { rec_.kind = DefaultKind(); }
SMEntryHandle::SMEntryHandle(const SMEntryHandle& src) : SMEntryHandle_Base() {
  rec_.kind = src.rec_.kind;
  // Cleared before the duplicate slot gets the record, so the destination carries no stray number.
  // With no table bound the call is skipped and the copy stays at 0 with the source's kind.
  rec_.handle = 0;
  Fwd(EntryT(), &T::duplicate, &rec_, &src.rec_);
}
// Unlike the copy constructor, this does not reset the record first: the target may already hold
// something, and the assign slot has to see it.
SMEntryHandle& SMEntryHandle::operator=(const SMEntryHandle& src) {
  Fwd(EntryT(), &T::assign, &rec_, &src.rec_);
  return *this;
}
SMEntryHandle::~SMEntryHandle() {
  // The entry is let go before its record is freed. The qualified name fixes the call to this
  // class's unuse.
  SMEntryHandle::unuse();
  Fwd(EntryT(), &T::free, &rec_);
}

// READ expands to two statements, the assertion and the return, so it needs a braced body of its
// own. Under an unbraced if, the assertion alone would be conditional.
int SMEntryHandle::Search() { READ(Fwd(EntryT(), &T::search, &rec_)); }
int SMEntryHandle::use(unsigned int id) { READ(Fwd(EntryT(), &T::use, &rec_, id)); }
// The argument list picks the slot: use(5) goes to use, use(5, cts) to useByCTS, and this form to
// useChild, where the first number is the parent's id and not the entry's own.
int SMEntryHandle::use(unsigned int parent, const unsigned short* rdn, const unsigned short* delims,
                       unsigned int flags) {
  READ(Fwd(EntryT(), &T::useChild, &rec_, parent, rdn, delims, flags));
}
int SMEntryHandle::use(unsigned int id, const TIMESTAMP* cts) {
  READ(Fwd(EntryT(), &T::useByCTS, &rec_, id, cts));
}
int SMEntryHandle::unuse() { return Fwd(EntryT(), &T::unuse, &rec_); }
int SMEntryHandle::purge() { WRITE(Fwd(EntryT(), &T::purge, &rec_)); }
// Without a table this gives 0 and not an error code, so a caller that must tell the two apart
// checks the login separately.
unsigned int SMEntryHandle::id() { READ(Fwd(EntryT(), &T::id, &rec_)); }
unsigned int SMEntryHandle::partitionID() { READ(Fwd(EntryT(), &T::partitionID, &rec_)); }
int SMEntryHandle::partitionID(unsigned int id) {
  READ(Fwd(EntryT(), &T::setPartitionID, &rec_, id));
}
// Returned by value; with no table bound the result is a value-initialised TIMESTAMP, and there is
// no status to test.
TIMESTAMP SMEntryHandle::cts() { READ(Fwd(EntryT(), &T::cts, &rec_)); }
int SMEntryHandle::cts(const TIMESTAMP& ts) { WRITE(Fwd(EntryT(), &T::setCts, &rec_, &ts)); }
TIMESTAMP SMEntryHandle::mts() { READ(Fwd(EntryT(), &T::mts, &rec_)); }
int SMEntryHandle::mts(const TIMESTAMP& ts) { WRITE(Fwd(EntryT(), &T::setMts, &rec_, &ts)); }
unsigned int SMEntryHandle::flags() { READ(Fwd(EntryT(), &T::flags, &rec_)); }
int SMEntryHandle::flags(unsigned int f) { WRITE(Fwd(EntryT(), &T::setFlags, &rec_, f)); }
unsigned int SMEntryHandle::internalflags() { READ(Fwd(EntryT(), &T::internalFlags, &rec_)); }
int SMEntryHandle::internalflags(unsigned int f) {
  WRITE(Fwd(EntryT(), &T::setInternalFlags, &rec_, f));
}
unsigned int SMEntryHandle::parentID() { READ(Fwd(EntryT(), &T::parentID, &rec_)); }
int SMEntryHandle::parentID(unsigned int id) { WRITE(Fwd(EntryT(), &T::setParentID, &rec_, id)); }
unsigned int SMEntryHandle::classID() { READ(Fwd(EntryT(), &T::classID, &rec_)); }
int SMEntryHandle::classID(unsigned int id) { WRITE(Fwd(EntryT(), &T::setClassID, &rec_, id)); }
int SMEntryHandle::rdn(unsigned short* buffer, unsigned int units) {
  READ(Fwd(EntryT(), &T::rdn, &rec_, buffer, units));
}
int SMEntryHandle::setRDN(const unsigned short* rdn, const unsigned short* delims) {
  WRITE(Fwd(EntryT(), &T::setRDN, &rec_, rdn, delims));
}
int SMEntryHandle::AddAuxillaryClass(unsigned int c) {
  WRITE(Fwd(EntryT(), &T::addAuxiliaryClass, &rec_, c));
}
int SMEntryHandle::RemoveAuxillaryClass(unsigned int c) {
  WRITE(Fwd(EntryT(), &T::removeAuxiliaryClass, &rec_, c));
}
unsigned int SMEntryHandle::subordinateCount() {
  READ(Fwd(EntryT(), &T::subordinateCount, &rec_));
}
// The argument separates setter from getter: subordinateCount() asserts the shared lock and
// returns the count, while subordinateCount(3) asserts the exclusive lock and returns a status.
int SMEntryHandle::subordinateCount(unsigned int n) {
  WRITE(Fwd(EntryT(), &T::setSubordinateCount, &rec_, n));
}
// No second handle is passed, so a caller that must keep its starting entry walks with a copy of
// the handle.
int SMEntryHandle::sibling() { READ(Fwd(EntryT(), &T::sibling, &rec_)); }
int SMEntryHandle::child() { READ(Fwd(EntryT(), &T::child, &rec_)); }
// The child is a reference, so its record is passed without the null test that Rec makes for value
// handles.
int SMEntryHandle::insertChild(const unsigned short* rdn, const unsigned short* delims,
                               unsigned int classID, unsigned int flags, const TIMESTAMP* cts,
                               SMEntryHandle& child) {
  WRITE(Fwd(EntryT(), &T::insertChild, &rec_, rdn, delims, classID, flags, cts, child.record()));
}
int SMEntryHandle::insertChildExt(const unsigned short* rdn, const unsigned short* delims,
                                  unsigned long classID, unsigned int flags, const TIMESTAMP* cts,
                                  SMEntryHandle& child, int a, int b) {
  WRITE(Fwd(EntryT(), &T::insertChildExt, &rec_, rdn, delims, classID, flags, cts,
            child.record(), a, b));
}
int SMEntryHandle::insertChildExt2(const unsigned short* rdn, const unsigned short* delims,
                                   unsigned long classID, unsigned int flags,
                                   const TIMESTAMP* cts, SMEntryHandle& child, int a, int b,
                                   SMEncryptionScheme scheme) {
  WRITE(Fwd(EntryT(), &T::insertChildExt2, &rec_, rdn, delims, classID, flags, cts,
            child.record(), a, b, scheme));
}
// The overloads map to separate slots by their arguments. A null v reaches the slot as a null
// record; it is not refused here.
int SMEntryHandle::getAttribute(SMValueHandle* v) {
  READ(Fwd(EntryT(), &T::getAttribute, &rec_, Rec(v)));
}
int SMEntryHandle::getAttribute(SMValueHandle* v, unsigned int attr) {
  READ(Fwd(EntryT(), &T::getAttributeOf, &rec_, Rec(v), attr));
}
int SMEntryHandle::getAttribute(SMValueHandle* v, unsigned int attr, const TIMESTAMP& cts) {
  READ(Fwd(EntryT(), &T::getAttributeByCTS, &rec_, Rec(v), attr, &cts));
}
int SMEntryHandle::getAttribute(SMValueHandle* v, unsigned int attr, unsigned long size,
                                const void* data) {
  READ(Fwd(EntryT(), &T::getAttributeByData, &rec_, Rec(v), attr, size, data));
}
// Supplying sel selects this slot even when sel is 0; the value is not used to fall back to the
// shorter form.
int SMEntryHandle::getAttribute(SMValueHandle* v, unsigned int attr, unsigned long size,
                                const void* data, unsigned int sel) {
  READ(Fwd(EntryT(), &T::getAttributeByDataSel, &rec_, Rec(v), attr, size, data, sel));
}
// This class keeps no cursor beyond the two records it hands over, so a walk goes on with the same
// pair of handles that began it.
int SMEntryHandle::nextAttribute(SMValueHandle* v) {
  READ(Fwd(EntryT(), &T::nextAttribute, &rec_, Rec(v)));
}
int SMEntryHandle::insertAttributeValue(unsigned int attr, unsigned int flags,
                                        const TIMESTAMP* cts, unsigned long size, const void* data,
                                        SMValueHandle* v) {
  WRITE(Fwd(EntryT(), &T::insertAttributeValue, &rec_, attr, flags, cts, size, data, Rec(v)));
}
int SMEntryHandle::setAttributeDTS(unsigned int attr, TIMESTAMP* ts) {
  WRITE(Fwd(EntryT(), &T::setAttributeDTS, &rec_, attr, ts));
}
TIMESTAMP SMEntryHandle::getAttributeDTS(unsigned int attr) {
  READ(Fwd(EntryT(), &T::getAttributeDTS, &rec_, attr));
}
// With no table bound neither attr nor ts is written, so the return value must be tested before
// they are read.
int SMEntryHandle::firstAttributeDTS(unsigned int* attr, TIMESTAMP* ts) {
  READ(Fwd(EntryT(), &T::firstAttributeDTS, &rec_, attr, ts));
}
int SMEntryHandle::nextAttributeDTS(unsigned int* attr, TIMESTAMP* ts) {
  READ(Fwd(EntryT(), &T::nextAttributeDTS, &rec_, attr, ts));
}
// The count goes by address here and by value in setAncestorIDs, so the slot can report through
// it.
int SMEntryHandle::getAncestorIDs(unsigned long* count, unsigned int* ids) {
  READ(Fwd(EntryT(), &T::getAncestorIDs, &rec_, count, ids));
}
int SMEntryHandle::setAncestorIDs(unsigned long count, unsigned int* ids) {
  WRITE(Fwd(EntryT(), &T::setAncestorIDs, &rec_, count, ids));
}
// Nothing here remembers distinct, so the caller passes it again on each nextReferenceToMe step.
int SMEntryHandle::firstReferenceToMe(unsigned int* id, bool distinct, SMValueHandle* v) {
  READ(Fwd(EntryT(), &T::firstReferenceToMe, &rec_, id, distinct, Rec(v)));
}
int SMEntryHandle::nextReferenceToMe(unsigned int* id, bool distinct, SMValueHandle* v) {
  READ(Fwd(EntryT(), &T::nextReferenceToMe, &rec_, id, distinct, Rec(v)));
}
int SMEntryHandle::firstValueReferencingMeFromEntry(unsigned int from, SMValueHandle* v) {
  READ(Fwd(EntryT(), &T::firstValueReferencingMeFromEntry, &rec_, from, Rec(v)));
}
int SMEntryHandle::nextValueReferencingMeFromEntry(unsigned int from, SMValueHandle* v) {
  READ(Fwd(EntryT(), &T::nextValueReferencingMeFromEntry, &rec_, from, Rec(v)));
}
int SMEntryHandle::getPrevSibling() { READ(Fwd(EntryT(), &T::getPrevSibling, &rec_)); }
int SMEntryHandle::getNextSibling() { READ(Fwd(EntryT(), &T::getNextSibling, &rec_)); }
