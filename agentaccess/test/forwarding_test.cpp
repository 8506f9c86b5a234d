// Every handle operation against the interface's slot and lock tables: one
// row per operation, giving the agent table and slot it must reach and the
// lock it must assert first (-1: none). The fake records the calls; the first
// argument must be the address of the handle's own record.
#include <functional>

#include "agentaccess/dib.h"
#include "agentaccess/handles.h"
#include "agentaccess/helpers.h"
#include "agentaccess/iterator.h"
#include "agentaccess/namebase.h"
#include "agentaccess/schema.h"
#include "support.h"

namespace {

using fake::Call;
using fake::calls;
using fake::kCIA;
using fake::kEntry;
using fake::kIterator;
using fake::kNBEntry;
using fake::kNBValue;
using fake::kPartition;
using fake::kResultSet;
using fake::kSchema;
using fake::kStore;
using fake::kStream;
using fake::kValue;
using fake::t;
using support::FakeAgentTest;

// Receivers, arguments and output buffers for the rows. The table test builds a new set for each
// row, so what one operation leaves in a handle or a buffer does not reach the next row through
// these members. The recorders store pointers as numbers and never read through them, so the
// buffer contents do not matter to them.
struct Handles {
  SMPartitionHandle p;
  SMEntryHandle e, e2;
  SMValueHandle v;
  SMIteratorHandle it, it2;
  SMResultSetHandle rs;
  SMStreamHandle s;
  SchemaH sch;
  NBEntryH nbe;
  NBValueH nbv;
  TIMESTAMP ts{1, 2, 3};
  unsigned int u = 0;
  unsigned long ul = 0;
  unsigned long long ull = 0;
  int i = 0;
  bool b = false;
  char text[16] = "AXD";
  unsigned short name[8] = {'x', 0};
  unsigned int* list = nullptr;
  char* cursor = nullptr;
};

// Names the handle whose record address the slot must receive as its first argument. It need not
// be the object the method is called on: TheDIB.firstEntry(h.e) is a store call, yet its subject
// is kE. kNone switches the address check off for the row.
enum Subject { kNone, kP, kE, kV, kIt, kRs, kS, kSchRec, kNBE, kNBV };

// Converts the record's address the same way the fake converts pointer arguments, so the result
// can be compared directly with Call::a0. It is the address of the record, not the handle number
// stored in it. The address is only meaningful for the Handles object the operation ran on, so
// both must use the same h.
uint64_t Address(Handles& h, Subject s) {
  auto a = [](const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); };
  switch (s) {
    case kP: return a(h.p.record());
    case kE: return a(h.e.record());
    case kV: return a(h.v.record());
    case kIt: return a(h.it.record());
    case kRs: return a(h.rs.record());
    case kS: return a(h.s.record());
    case kNBE: return a(h.nbe.record());
    case kNBV: return a(h.nbv.record());
    default: return 0;
  }
}

// One expectation. The operation is kept as a function, so nothing runs while the table is built;
// it runs later, on the Handles object the test passes in.
struct Row {
  const char* name;
  int table;
  int slot;
  int lock;  // -1: no assertion
  Subject subject;
  std::function<void(Handles&)> op;
};

// Makes a Row from one expression. The text of the expression becomes the row's name, so a failed
// check prints the very call that caused it. The expression itself becomes the body of a lambda
// and can use h for the current Handles. The casts to void let it hold calls with or without a
// result, and rows that never touch h.
#define R(tab, slot, lock, subj, expr) \
  Row { #expr, tab, slot, lock, subj, [](Handles& h) { (void)h; (void)(expr); } }

// Builds the table on the first call and returns the same one afterwards. Because the rows hold no
// handles of their own, sharing the table between tests carries no handle state along.
const std::vector<Row>& Rows() {
  // Overloads get a row each, since they may lead to different slots: open() reaches 3, open(true)
  // reaches 62 and open with a path reaches 63. An argument value can decide as well: addAttrID
  // reaches slot 3 when its last argument is 0 and slot 34 when it is 5. Lock 0 is a mode that
  // must be asserted, unlike -1. The row for assertLock itself has -1, because there the assertion
  // is the operation and must appear only once.
  static const std::vector<Row> rows = {
      // Store handle (TheDIB).
      R(kStore, 47, -1, kNone, TheDIB.Search()),
      R(kStore, 0, -1, kNone, TheDIB.close()),
      R(kStore, 1, -1, kNone, TheDIB.create(0)),
      R(kStore, 2, -1, kNone, TheDIB.remove()),
      R(kStore, 3, -1, kNone, TheDIB.open()),
      R(kStore, 62, -1, kNone, TheDIB.open(true)),
      R(kStore, 62, -1, kNone, TheDIB.open(true, false)),
      R(kStore, 63, -1, kNone, TheDIB.open("p", true, false, true)),
      R(kStore, 4, -1, kNone, TheDIB.init()),
      R(kStore, 5, -1, kNone, TheDIB.attach()),
      R(kStore, 8, -1, kNone, TheDIB.exit()),
      R(kStore, 9, 2, kNone, TheDIB.partitionCount()),
      R(kStore, 10, 1, kNone, TheDIB.insertPartition(1, 2, 3, 4, 5, h.p)),
      R(kStore, 57, 1, kNone, TheDIB.insertPartitionAtID(1, 2, 3, 4, 5, 6, h.p)),
      R(kStore, 11, 2, kP, TheDIB.firstPartition(h.p)),
      R(kStore, 12, 2, kP, TheDIB.nextPartition(h.p)),
      R(kStore, 13, -1, kNone, TheDIB.assertLock(1, nullptr, nullptr)),
      R(kStore, 14, -1, kNone, TheDIB.beginTransaction(&h.u)),
      R(kStore, 15, -1, kNone, TheDIB.abortTransaction()),
      R(kStore, 16, -1, kNone, TheDIB.endTransaction()),
      R(kStore, 67, -1, kNone, TheDIB.qdbGetReclaimRebuildSpace(&h.ull, &h.ull, &h.ull)),
      R(kStore, 61, -1, kNone, TheDIB.qdbGetDiskUsage(&h.ull, &h.ull, &h.ull, &h.ull)),
      R(kStore, 17, -1, kNone, TheDIB.getDiskUsage(h.u)),
      R(kStore, 18, -1, kNone, TheDIB.request(1, h.text, 0, &h.ul, h.text)),
      R(kStore, 19, 2, kE, TheDIB.firstEntry(h.e)),
      R(kStore, 20, 2, kE, TheDIB.nextEntry(h.e)),
      R(kStore, 21, 1, kNone, TheDIB.swapEntries(1, 2)),
      R(kStore, 22, 1, kNone, TheDIB.createClassDef(1, &h.u, &h.u)),
      R(kStore, 23, 1, kNone, TheDIB.modifyClassDef(1, &h.u, &h.u)),
      R(kStore, 24, 1, kNone, TheDIB.deleteClassDef(1)),
      R(kStore, 25, 1, kNone, TheDIB.createAttribDef(1, &h.u)),
      R(kStore, 26, 1, kNone, TheDIB.modifyAttribDef(1, &h.u)),
      R(kStore, 27, 1, kNone, TheDIB.deleteAttribDef(1)),
      R(kStore, 64, 1, kNone, TheDIB.changeEncryptionScheme(1, 2)),
      R(kStore, 65, -1, kNone, TheDIB.getEncryptionInfo(1, &h.u, &h.b, &h.u)),
      R(kStore, 28, -1, kNone, TheDIB.getSystemID(1)),
      R(kStore, 29, -1, kNone, TheDIB.language()),
      R(kStore, 30, 1, kNone, TheDIB.addIndex(h.name, 0, nullptr, &h.u, &h.i)),
      R(kStore, 31, 1, kNone, TheDIB.deleteIndex(1)),
      R(kStore, 32, 1, kNone, TheDIB.firstIndex(&h.u, h.name, &h.i, nullptr, &h.b)),
      R(kStore, 33, -1, kNone, TheDIB.nextIndex(&h.u, h.name, &h.i, nullptr, &h.b)),
      R(kStore, 34, -1, kNone, TheDIB.copyDIB(h.text, h.text, true, nullptr, nullptr, 0, 0)),
      R(kStore, 35, -1, kNone, TheDIB.renameDIB(h.text, h.text, true, true, nullptr, nullptr)),
      R(kStore, 36, -1, kNone, TheDIB.selectDIB(h.text, nullptr, nullptr)),
      R(kStore, 37, -1, kNone, TheDIB.currentDIB(h.text, nullptr, nullptr)),
      R(kStore, 38, -1, kNone, TheDIB.getDIBInfo(h.text, &h.u)),
      R(kStore, 39, -1, kNone, TheDIB.deleteDIB(h.text, nullptr, nullptr)),
      R(kStore, 40, -1, kNone, TheDIB.state()),
      R(kStore, 41, 0, kNone, TheDIB.checkRepair(1, h.text, h.text, 0, nullptr, nullptr, 0, 0)),
      R(kStore, 42, 0, kNone,
        TheDIB.checkRepairTrees(nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, 0)),
      R(kStore, 43, -1, kNone, TheDIB.checkOrphanedStreams(nullptr, nullptr)),
      R(kStore, 44, -1, kNone, TheDIB.reclaimSpace(nullptr, nullptr)),
      R(kStore, 45, 0, kNone, TheDIB.registerWatchDog(nullptr, nullptr)),
      R(kStore, 46, -1, kNone, TheDIB.isReadOnly()),
      R(kStore, 58, -1, kNone, TheDIB.setProductVersion(h.text, 1, 2)),
      R(kStore, 59, -1, kNone, TheDIB.getProductVersion(h.text, &h.ul, &h.ul)),
      R(kStore, 6, 2, kNone, TheDIB.getFormat(&h.u)),
      R(kStore, 7, 1, kNone, TheDIB.setFormat(1)),
      R(kStore, 66, -1, kNone, TheDIB.startAttrMovement(1)),
      R(kStore, 48, -1, kNone, SMDIBHandle::maxMemoryUsage(1, 2)),
      R(kStore, 49, -1, kNone, SMDIBHandle::maxMemoryUsage()),
      R(kStore, 50, -1, kNone, SMDIBHandle::qdbConfigCacheAdjustor(1, 2, 3, 4, true)),
      R(kStore, 51, -1, kNone, SMDIBHandle::qdbConfigHardCacheLimit(1, true, 2, 3, 4, true)),
      R(kStore, 52, -1, kNone, SMDIBHandle::qdbSetCacheAdjustInterval(1, true)),
      R(kStore, 53, -1, kNone, SMDIBHandle::qdbSetCacheCleanupInterval(1, true)),
      R(kStore, 54, -1, kNone, SMDIBHandle::qdbGetCacheAdjustInterval()),
      R(kStore, 55, -1, kNone, SMDIBHandle::qdbGetCacheCleanupInterval()),
      R(kStore, 56, -1, kNone, (SMDIBHandle::qdbGetCacheInfo(nullptr), 0)),

      // Partition handle.
      R(kPartition, 25, 2, kP, h.p.Search()),
      R(kPartition, 3, 2, kP, h.p.id()),
      R(kPartition, 4, 2, kP, h.p.rootID()),
      R(kPartition, 5, 2, kP, h.p.rootID(1)),
      R(kPartition, 6, 2, kP, h.p.flags()),
      R(kPartition, 7, 2, kP, h.p.flags(1)),
      R(kPartition, 8, 2, kP, h.p.type()),
      R(kPartition, 9, 2, kP, h.p.type(1)),
      R(kPartition, 10, 2, kP, h.p.state()),
      R(kPartition, 11, 2, kP, h.p.state(1)),
      R(kPartition, 12, 2, kP, h.p.lastTimeStampIssued()),
      R(kPartition, 13, 2, kP, h.p.lastTimeStampIssued(h.ts)),
      R(kPartition, 14, 2, kP, h.p.use(1)),
      R(kPartition, 15, -1, kP, h.p.unuse()),
      R(kPartition, 16, 1, kP, h.p.purge()),
      R(kPartition, 17, 2, kP, h.p.entryCount(&h.u)),
      R(kPartition, 18, 2, kP, h.p.partitionSize()),
      R(kPartition, 19, 1, kP, h.p.addToChangeCache(1)),
      R(kPartition, 20, 1, kP, h.p.removeFromChangeCache(1)),
      R(kPartition, 21, 2, kP, h.p.isInChangeCache(1)),
      R(kPartition, 22, 2, kP, h.p.firstInChangeCache(&h.u)),
      R(kPartition, 23, 2, kP, h.p.nextInChangeCache(&h.u)),
      R(kPartition, 24, 1, kP, h.p.clearChangeCache()),
      R(kPartition, 26, 2, kP, h.p.addToChangeCache(1, 0, h.text, &h.ts)),
      R(kPartition, 27, 2, kP, h.p.firstInChangeCache(0, h.text, &h.ul, &h.u, &h.ts)),
      R(kPartition, 28, 2, kP, h.p.nextInChangeCache(0, h.text, &h.ul, &h.u, &h.ts)),
      R(kPartition, 29, 2, kP, h.p.positionInChangeCache(0, h.text, &h.ul, &h.u, &h.ts)),

      // Entry handle.
      R(kEntry, 40, 2, kE, h.e.Search()),
      R(kEntry, 3, 2, kE, h.e.use(1)),
      R(kEntry, 4, 2, kE, h.e.use(1, h.name, h.name, 0)),
      R(kEntry, 5, 2, kE, h.e.use(1, &h.ts)),
      R(kEntry, 6, -1, kE, h.e.unuse()),
      R(kEntry, 7, 1, kE, h.e.purge()),
      R(kEntry, 8, 2, kE, h.e.id()),
      R(kEntry, 9, 2, kE, h.e.partitionID()),
      R(kEntry, 10, 2, kE, h.e.partitionID(1)),
      R(kEntry, 11, 2, kE, h.e.cts()),
      R(kEntry, 12, 1, kE, h.e.cts(h.ts)),
      R(kEntry, 13, 2, kE, h.e.mts()),
      R(kEntry, 14, 1, kE, h.e.mts(h.ts)),
      R(kEntry, 15, 2, kE, h.e.flags()),
      R(kEntry, 16, 1, kE, h.e.flags(1)),
      R(kEntry, 43, 2, kE, h.e.internalflags()),
      R(kEntry, 44, 1, kE, h.e.internalflags(1)),
      R(kEntry, 17, 2, kE, h.e.parentID()),
      R(kEntry, 18, 1, kE, h.e.parentID(1)),
      R(kEntry, 19, 2, kE, h.e.classID()),
      R(kEntry, 20, 1, kE, h.e.classID(1)),
      R(kEntry, 21, 2, kE, h.e.rdn(h.name, 8)),
      R(kEntry, 22, 1, kE, h.e.setRDN(h.name, h.name)),
      R(kEntry, 23, 1, kE, h.e.AddAuxillaryClass(1)),
      R(kEntry, 24, 1, kE, h.e.RemoveAuxillaryClass(1)),
      R(kEntry, 25, 2, kE, h.e.subordinateCount()),
      R(kEntry, 26, 1, kE, h.e.subordinateCount(1)),
      R(kEntry, 27, 2, kE, h.e.sibling()),
      R(kEntry, 28, 2, kE, h.e.child()),
      R(kEntry, 29, 1, kE, h.e.insertChild(h.name, h.name, 1, 0, &h.ts, h.e2)),
      R(kEntry, 41, 1, kE, h.e.insertChildExt(h.name, h.name, 1, 0, &h.ts, h.e2, 0, 0)),
      R(kEntry, 45, 1, kE, h.e.insertChildExt2(h.name, h.name, 1, 0, &h.ts, h.e2, 0, 0, 0)),
      R(kEntry, 30, 2, kE, h.e.getAttribute(&h.v)),
      R(kEntry, 31, 2, kE, h.e.getAttribute(&h.v, 1)),
      R(kEntry, 32, 2, kE, h.e.getAttribute(&h.v, 1, h.ts)),
      R(kEntry, 33, 2, kE, h.e.getAttribute(&h.v, 1, 0, h.text)),
      R(kEntry, 42, 2, kE, h.e.getAttribute(&h.v, 1, 0, h.text, 2)),
      R(kEntry, 34, 2, kE, h.e.nextAttribute(&h.v)),
      R(kEntry, 35, 1, kE, h.e.insertAttributeValue(1, 8, &h.ts, 0, h.text, nullptr)),
      R(kEntry, 36, 1, kE, h.e.setAttributeDTS(1, &h.ts)),
      R(kEntry, 37, 2, kE, h.e.getAttributeDTS(1)),
      R(kEntry, 38, 2, kE, h.e.firstAttributeDTS(&h.u, &h.ts)),
      R(kEntry, 39, 2, kE, h.e.nextAttributeDTS(&h.u, &h.ts)),
      R(kEntry, 46, 2, kE, h.e.getAncestorIDs(&h.ul, &h.u)),
      R(kEntry, 47, 1, kE, h.e.setAncestorIDs(1, &h.u)),
      R(kEntry, 48, 2, kE, h.e.firstReferenceToMe(&h.u, true, nullptr)),
      R(kEntry, 49, 2, kE, h.e.nextReferenceToMe(&h.u, true, nullptr)),
      R(kEntry, 50, 2, kE, h.e.firstValueReferencingMeFromEntry(1, &h.v)),
      R(kEntry, 51, 2, kE, h.e.nextValueReferencingMeFromEntry(1, &h.v)),
      R(kEntry, 52, 2, kE, h.e.getPrevSibling()),
      R(kEntry, 53, 2, kE, h.e.getNextSibling()),

      // Value handle.
      R(kValue, 3, -1, kV, h.v.unuse()),
      R(kValue, 4, 2, kV, h.v.flags()),
      R(kValue, 5, -1, kV, h.v.flags(1)),
      R(kValue, 6, 2, kV, h.v.size()),
      R(kValue, 7, 2, kV, h.v.cts()),
      R(kValue, 9, 2, kV, h.v.mts()),
      R(kValue, 10, 1, kV, h.v.mts(h.ts)),
      R(kValue, 11, 2, kV, h.v.attrID()),
      R(kValue, 12, 2, kV, h.v.entryID()),
      R(kValue, 13, 2, kV, h.v.getData(0, nullptr, h.text)),
      R(kValue, 14, 1, kV, h.v.setData(0, h.text)),
      R(kValue, 15, 1, kV, h.v.purge()),
      R(kValue, 16, 2, kV, h.v.next()),
      R(kValue, 17, 2, kV, h.v.openStream(0, 0, 0, h.s)),
      R(kValue, 18, 1, kV, h.v.createStream(0, 0, 0, h.s)),
      R(kValue, 22, 2, kV, h.v.getStreamName(h.text, sizeof h.text)),
      R(kValue, 19, 2, kV, h.v.extractEntryID(&h.u)),
      R(kValue, 20, 2, kV, h.v.compare(0, 0, h.text)),
      R(kValue, 21, 2, kV, h.v.compare(nullptr, 0, 0, nullptr)),
      R(kValue, 23, 2, kV, h.v.greatestVTS()),
      R(kValue, 24, 2, kV, h.v.greatestVTS(&h.ts)),

      // Iterator handle.
      R(kIterator, 3, 2, kIt, h.it.addAttrID(1, 0, 0, 0)),
      R(kIterator, 34, 2, kIt, h.it.addAttrID(1, 0, 0, 5)),
      R(kIterator, 4, 2, kIt, h.it.addOperator(1)),
      R(kIterator, 5, 2, kIt, h.it.addValue(8, &h.u, 4)),
      R(kIterator, 33, 2, kIt, h.it.addPredicate(nullptr, nullptr)),
      R(kIterator, 6, 2, kIt, h.it.setDuplicatesMode(true)),
      R(kIterator, 7, 2, kIt, h.it.clear()),
      R(kIterator, 8, 2, kIt, h.it.setValidationCallback(nullptr, nullptr)),
      R(kIterator, 27, 2, kIt, h.it.setProgressCallBack(nullptr, nullptr)),
      R(kIterator, 9, 2, kIt, h.it.getState(&h.i)),
      R(kIterator, 28, 2, kIt, h.it.setSubtreeRoot(1)),
      R(kIterator, 35, 2, kIt, h.it.setScope(1, 2, 3)),
      R(kIterator, 10, 2, kIt, h.it.setIndex(1)),
      R(kIterator, 11, 2, kIt, h.it.setOrderIndex(&h.u, &h.u)),
      R(kIterator, 12, 2, kIt, h.it.getIndex(&h.u, &h.u)),
      R(kIterator, 13, 2, kIt, h.it.first(&h.e, 0)),
      R(kIterator, 14, 2, kIt, h.it.last(&h.e, 0)),
      R(kIterator, 15, 2, kIt, h.it.next(&h.e, 0, nullptr)),
      R(kIterator, 16, 2, kIt, h.it.prev(&h.e, 0, nullptr)),
      R(kIterator, 17, 2, kIt, h.it.current(&h.e)),
      R(kIterator, 18, 2, kIt, h.it.getCount(0, 0, &h.i)),
      R(kIterator, 19, 2, kIt, h.it.setQuery(h.it2)),
      R(kIterator, 20, 2, kIt, h.it.positionTo(1, 2)),
      R(kIterator, 21, 2, kIt, h.it.positionTo(h.it2)),
      R(kIterator, 22, 2, kIt, h.it.positionTo(h.e)),
      R(kIterator, 23, 2, kIt, h.it.getPosition(&h.i)),
      R(kIterator, 29, 2, kIt, h.it.positionToAbs(1, true, 0, &h.ul)),
      R(kIterator, 30, 2, kIt, h.it.getAbsPosition(&h.ul)),
      R(kIterator, 31, 2, kIt, h.it.isAbsPositionable(&h.b)),
      R(kIterator, 32, 2, kIt, h.it.getAbsCount(&h.ul)),
      R(kIterator, 24, 2, kIt, h.it.atPosition(1, &h.b)),
      R(kIterator, 25, 2, kIt, h.it.isPositionable(&h.b)),
      R(kIterator, 26, 2, kIt, h.it.compareEntries(h.e, h.e2, 0, &h.i, &h.b, &h.u)),

      // Result set handle.
      R(kResultSet, 3, 2, kRs, h.rs.setup(h.text, nullptr, nullptr, 4, true, false)),
      R(kResultSet, 4, 2, kRs, h.rs.setSortCallback(nullptr, nullptr)),
      R(kResultSet, 5, 2, kRs, h.rs.getTotalItems()),
      R(kResultSet, 6, 2, kRs, h.rs.addItem(h.text, 4)),
      R(kResultSet, 7, 2, kRs, h.rs.sortItems(&h.ul)),
      R(kResultSet, 8, 2, kRs, h.rs.currentItem(h.text, 4, &h.ul)),
      R(kResultSet, 9, 2, kRs, h.rs.nextItem(h.text, 4, &h.ul)),
      R(kResultSet, 10, 2, kRs, h.rs.prevItem(h.text, 4, &h.ul)),
      R(kResultSet, 11, 2, kRs, h.rs.firstItem(h.text, 4, &h.ul)),
      R(kResultSet, 12, 2, kRs, h.rs.lastItem(h.text, 4, &h.ul)),
      R(kResultSet, 13, 2, kRs, h.rs.findItem(h.text, nullptr, nullptr, nullptr)),
      R(kResultSet, 14, 2, kRs, h.rs.findItem(h.text, 4, h.text, &h.ul, nullptr, nullptr)),

      // Stream handle.
      R(kStream, 4, -1, kS, (h.s = 7u, 0)),
      R(kStream, 5, -1, kS, static_cast<unsigned int>(h.s)),
      R(kStream, 6, 2, kS, h.s.validate(1, 2)),
      R(kStream, 7, -1, kS, h.s.close()),
      R(kStream, 8, 2, kS, h.s.getSize(&h.ull)),
      R(kStream, 9, 2, kS, h.s.read(0, 4, h.text, &h.ul)),
      R(kStream, 10, 1, kS, h.s.write(0, 4, h.text)),
      R(kStream, 11, -1, kS, h.s.isOpen()),

      // Name-base purges and the value flag mask.
      R(kNBEntry, 0, -1, kNBE, h.nbe.purge()),
      R(kNBValue, 0, -1, kNBV, h.nbv.purge()),
      R(kValue, 5, -1, kNBV, h.nbv.flags(0xFFFFFFFFu)),

      // Schema handle (the class-wide functions take no handle).
      R(kSchema, 2, -1, kNone, h.sch.use(1)),
      R(kSchema, 3, -1, kNone, h.sch.use(true, h.name)),
      R(kSchema, 4, -1, kNone, h.sch.useNN(5)),
      R(kSchema, 5, -1, kNone, (h.sch.unuse(), 0)),
      R(kSchema, 6, -1, kNone, h.sch.id()),
      R(kSchema, 7, -1, kNone, h.sch.nickName()),
      R(kSchema, 8, -1, kNone, h.sch.flags()),
      R(kSchema, 9, -1, kNone, h.sch.syntax()),
      R(kSchema, 10, -1, kNone, h.sch.lower()),
      R(kSchema, 11, -1, kNone, h.sch.upper()),
      R(kSchema, 12, -1, kNone, h.sch.getName(h.name, 8)),
      R(kSchema, 14, -1, kNone, h.sch.wPutName(h.cursor, h.text)),
      R(kSchema, 15, -1, kNone, h.sch.ruleBaseCount(RULE_NAMING)),
      R(kSchema, 16, -1, kNone, h.sch.ruleTotalCount(RULE_NAMING)),
      R(kSchema, 17, -1, kNone, h.sch.templateBaseCount()),
      R(kSchema, 18, -1, kNone, h.sch.templateTotalCount()),
      R(kSchema, 19, -1, kNone, h.sch.ruleID(RULE_NAMING, 0)),
      R(kSchema, 20, -1, kNone, h.sch.isIDInRule(RULE_NAMING, 1, true)),
      R(kSchema, 22, -1, kNone, h.sch.aclTemplate(0)),
      R(kSchema, 23, -1, kNone, (SchemaH::flushAll(), 0)),
      R(kSchema, 24, -1, kNone, (SchemaH::flush(1), 0)),
      R(kSchema, 25, -1, kNone, SchemaH::beginLock()),
      R(kSchema, 26, -1, kNone, (SchemaH::endLock(), 0)),
      R(kSchema, 27, -1, kNone, SchemaH::beginTransaction()),
      R(kSchema, 28, -1, kNone, SchemaH::endTransaction()),
      R(kSchema, 29, -1, kNone, (SchemaH::abortTransaction(), 0)),

      // Schema and agent calls of the interface table.
      R(kCIA, 70, -1, kNone, NNID(238)),
      R(kCIA, 71, -1, kNone, NNSyntax(238)),
      R(kCIA, 64, -1, kNone, MaxNickNames()),
      R(kCIA, 23, -1, kNone,
        CreateAttributeDefinition(h.name, 0, 0, 1, 0, 0, nullptr, -1, nullptr, &h.u)),
      R(kCIA, 25, -1, kNone,
        CreateClassDefinition(h.name, 0, 0, nullptr, nullptr, nullptr, -1, nullptr, &h.u)),
      R(kCIA, 79, -1, kNone, RemoveSchemaDefinition(1, &h.u, &h.ts)),
      R(kCIA, 15, -1, kNone, CheckSchemaDefinitionInUse(1)),
      R(kCIA, 46, -1, kNone, GetClassRule(RULE_NAMING, h.text, 0, &h.u, nullptr)),
      R(kCIA, 14, -1, kNone, CheckLegalDefinition(0, nullptr, h.text, 0)),
      R(kCIA, 55, -1, kNone, GetStaticClassDef(0, 1, nullptr)),
      R(kCIA, 50, -1, kNone, GetNextStaticClassDef(0, -1, nullptr)),
      R(kCIA, 56, -1, kNone, GetStaticClassDefCount(0)),
      R(kCIA, 53, -1, kNone, GetStaticAttrDef(0, 1, nullptr)),
      R(kCIA, 49, -1, kNone, GetNextStaticAttrDef(0, -1, nullptr)),
      R(kCIA, 54, -1, kNone, GetStaticAttrDefCount(0)),
      R(kCIA, 26, -1, kNone, GetServerID()),
      R(kCIA, 34, -1, kNone, GetDSVersion()),
  };
  // A new operation needs a row above to be covered; the test walks this list and has no other way
  // to notice a method without one.
  return rows;
}

// Runs the base set-up first and Attach() after it, so a test body starts with both done.
// HandleLife checks that calls is empty without clearing it first, so whatever is added to the
// set-up has to leave the log empty.
class ForwardingTest : public FakeAgentTest {
 protected:
  void SetUp() override {
    FakeAgentTest::SetUp();
    Attach();
  }
};

// Runs each row alone and compares the complete call log, so an extra call fails as surely as a
// missing one. For partitionCount(), with lock 2 and slot 9, the log must be exactly store slot 13
// with first argument 2, then store slot 9.
TEST_F(ForwardingTest, EveryOperationReachesItsSlotWithItsLock) {
  for (const Row& row : Rows()) {
    // The handles are built before the log is cleared and destroyed at the end of the pass, after
    // the checks. Calls made by their destructors therefore land in the log too late to be
    // compared, and the next pass clears them away.
    Handles h;
    calls.clear();
    row.op(h);
    std::vector<Call> expected;
    if (row.lock >= 0) expected.push_back(Call{kStore, 13, uint64_t(row.lock), 0});
    // The argument words here are placeholders: the loop below compares only table and slot. The
    // lock mode and the subject's address are checked separately after it.
    expected.push_back(Call{row.table, row.slot, 0, 0});
    // This has to be an ASSERT, because the loop indexes calls up to the expected size and would
    // run past the end of a shorter log. A wrong count therefore ends the whole test, and later
    // rows are not tried.
    ASSERT_EQ(expected.size(), calls.size()) << row.name;
    for (size_t k = 0; k < expected.size(); ++k) {
      EXPECT_EQ(expected[k].table, calls[k].table) << row.name;
      EXPECT_EQ(expected[k].slot, calls[k].slot) << row.name;
    }
    // With a lock expected, the assertion is the first call, and its first argument is the mode.
    if (row.lock >= 0) EXPECT_EQ(uint64_t(row.lock), calls[0].a0) << row.name;
    // The operation is the last call whether or not an assertion came before it, so back() fits
    // both cases.
    if (row.subject != kNone) EXPECT_EQ(Address(h, row.subject), calls.back().a0) << row.name;
  }
}

// Covers argument values that the table test does not look at, because it checks only the lock
// mode and the subject's address.
TEST_F(ForwardingTest, ArgumentsThatTheLayerShapes) {
  Handles h;
  calls.clear();
  // The two calls differ only in the second flag, and both must hand the slot a first argument of
  // 1. If the layer folded that flag into the value, the second call would show a different
  // number.
  TheDIB.open(true, false);
  TheDIB.open(true, true);
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(1u, calls[0].a0);
  EXPECT_EQ(1u, calls[1].a0) << "the second flag is dropped";

  calls.clear();
  h.nbv.flags(0xFFFFFFFFu);
  // The flags are the second argument, after the record's address. Since all 32 bits go in set,
  // the result shows exactly which ones the layer lets through: bits 23, 20, 19, 18, 13, 12 and 3
  // to 0. Changing the mask in the layer means changing this number too.
  EXPECT_EQ(0x9C300Fu, calls.back().a1);
}

// These operations are answered inside the layer. A fake slot answers 0 unless told otherwise, so
// -714 cannot be a default answer passed along, and the empty log at the end confirms that no slot
// was reached.
TEST_F(ForwardingTest, OperationsNotOfferedCallNothing) {
  Handles h;
  calls.clear();
  // The initializers run in order, and all of them run before the first result is checked. The
  // differing argument lists select the separate overloads of backup and restore, so each overload
  // has to refuse by itself.
  int results[] = {
      TheDIB.wrapDbKey(h.text),
      TheDIB.beginLock(1, nullptr, nullptr, 0),
      TheDIB.backup(0, 0, h.text, nullptr, 0, nullptr),
      TheDIB.backup(0, 0, nullptr, 0, nullptr),
      TheDIB.backup(0, 0, nullptr),
      TheDIB.restore(nullptr),
      TheDIB.restore(nullptr, h.text),
      TheDIB.restore(0ull, SMRestoreCallBack{}),
      TheDIB.createTempStream(0, 0, h.s),
      TheDIB.unicodeCompare(0, h.name, h.name),
      h.it.Search(),
      h.it.addEntryPredicate(nullptr, nullptr),
  };
  for (int r : results) EXPECT_EQ(-714, r);
  // Here the refusal is 0 instead of an error code, so this call cannot join the array above. The
  // next two calls have no result checked; they matter only for the log.
  EXPECT_EQ(0u, TheDIB.mapToSystemID(5));
  TheDIB.endLock();
  TheDIB.clearConnAndTask(1, 2);
  // Must be checked while h is still alive, since destroying the handles makes calls of its own.
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(0u, h.s.record()->handle) << "the stream handle is untouched";
}

// Handle life: construction calls nothing, copies duplicate, destruction
// releases then frees.
TEST_F(ForwardingTest, HandleLife) {
  {
    SMEntryHandle e;
    EXPECT_TRUE(calls.empty());
  }
  // Exactly two calls also means that neither step asserts a lock. The size is an ASSERT because
  // the lines below index both entries.
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(kEntry, calls[0].table);
  // Slot 6 is the one unuse() reaches in the table above; slot 0 has to follow it, not precede it.
  EXPECT_EQ(6, calls[0].slot);
  EXPECT_EQ(0, calls[1].slot);

  // Copy: kind copied, handle 0, duplicate slot 1 with the new and the source record.
  static CIAHandle seen;
  // Replaces the recorder, so this duplicate does not show up in calls. A lambda can only become a
  // plain function pointer if it captures nothing, which is why seen is static.
  t.entry.duplicate = [](CIAHandle* e, const CIAHandle*) {
    // Takes the snapshot before writing 99, so seen holds the record as the layer prepared it for
    // the call.
    seen = *e;
    e->handle = 99;
    return 0;
  };
  // The source is a name-base handle and the copy a plain entry handle, so the kind seen below
  // must have come from the source and not from the copy's own class.
  NBEntryH src;
  calls.clear();
  SMEntryHandle copy(src);
  EXPECT_EQ(uint32_t(CIA_KIND_NAMEBASE), seen.kind);
  EXPECT_EQ(0u, seen.handle);
  // The new handle number is the one the duplicate slot wrote, so the layer must keep it and not
  // reset it after the call.
  EXPECT_EQ(99u, copy.handle());

  // Iterator copies get a fresh embedded entry handle.
  SMIteratorHandle it;
  // Marks the source's embedded entry with 5. The replaced duplicate slot is still in place, so a
  // duplicated entry would show 99 and a plain memory copy would show 5. Only an entry that starts
  // afresh gives the 0 expected below.
  it.entry().record()->handle = 5;
  SMIteratorHandle itCopy(it);
  EXPECT_EQ(0u, itCopy.entry().handle());

  // Stream copies clear state words 3 and 4 whatever the source held.
  t.stream.duplicate = [](CIAStreamHandle* s, const CIAStreamHandle* from) {
    // Copies all four words on purpose. Words cleared before this call would be overwritten with 7
    // again, so the layer has to clear them after the duplicate returns.
    for (int k = 0; k < 4; ++k) s->state[k] = from->state[k];
    return 0;
  };
  SMStreamHandle stream;
  for (int k = 0; k < 4; ++k) stream.record()->state[k] = 7;
  SMStreamHandle streamCopy(stream);
  // With 7, 7, 7, 7 in the source the copy must read 7, 7, 0, 0: indexes 2 and 3 are the third and
  // fourth words.
  EXPECT_EQ(7u, streamCopy.record()->state[0]);
  EXPECT_EQ(7u, streamCopy.record()->state[1]);
  EXPECT_EQ(0u, streamCopy.record()->state[2]);
  EXPECT_EQ(0u, streamCopy.record()->state[3]);
}

TEST_F(ForwardingTest, SchemaHandleLife) {
  static uint64_t* rec = nullptr;
  static uint64_t src;
  // Gives the handle a recognisable value, so that the copy test below can tell the value 42 from
  // an address.
  t.schema.use = [](uint64_t* r, unsigned int) {
    *r = 42;
    return 0;
  };
  // The schema table's duplicate takes the source by value, while the entry table's takes a
  // pointer to the source record. Passing an address here would still fit in 64 bits, so only the
  // check on src reveals the mistake.
  t.schema.duplicate = [](uint64_t* r, uint64_t s) {
    rec = r;
    (void)rec;
    src = s;
    return 0;
  };
  SchemaH a;
  a.use(1);
  // Drops whatever a.use(1) recorded, so the count below covers the copy alone.
  calls.clear();
  {
    SchemaH copy(a);
    EXPECT_EQ(42u, src) << "the source's handle value, not its address";
  }
  // The copy has been destroyed at this point but a is still alive, so the single release in slot
  // 5 belongs to the copy.
  EXPECT_EQ(1, Count(kSchema, 5));
  calls.clear();
  { SchemaH empty; }
  // No use() came before, so the release cannot depend on the handle having been filled.
  EXPECT_EQ(1, Count(kSchema, 5)) << "a default handle is released too";
}

// Checks both sides of the version switch: 98 must go to slot 101 and 97 to slot 57. Each half
// also checks that the other slot stays unused, so calling both would fail.
TEST_F(ForwardingTest, SchemaTimeStampsFollowTheInterfaceVersion) {
  TIMESTAMP out[2];
  // Set directly, after Attach() has run, so that the choice depends on this value and no new
  // login is needed.
  RegisteredCIAVersion = 98;
  calls.clear();
  mnlGetSchemaSyncTimeStamps(2, out);
  EXPECT_EQ(1, Count(kCIA, 101));
  EXPECT_EQ(0, Count(kCIA, 57));

  RegisteredCIAVersion = 97;
  calls.clear();
  mnlGetSchemaSyncTimeStamps(2, out);
  EXPECT_EQ(0, Count(kCIA, 101));
  ASSERT_EQ(1, Count(kCIA, 57));
  // The older slot takes the number of stamps, here 2, as its first argument. The ASSERT above
  // makes sure the log is not empty before back() is read.
  EXPECT_EQ(2u, calls.back().a0);
}

// Detaches both halves, the store side and the name base, and then uses handles built afterwards.
// Their destructors run in the detached state too, so they have to cope with it as well.
TEST_F(ForwardingTest, DetachedLayerAnswersWithoutCallingThrough) {
  ASSERT_EQ(0, orqReleaseLock());
  SMIExit();
  NBManExit();
  SMEntryHandle e;
  // A fake slot would answer 0 here, so -732 has to come from the layer itself. Calls that return
  // an id have no room for an error code and give 0 instead, as id() and NNID() do below.
  EXPECT_EQ(-732, e.use(1));
  EXPECT_EQ(0u, e.id());
  SchemaH s;
  EXPECT_EQ(-732, s.use(1));
  EXPECT_EQ(0u, NNID(1));
}

}  // namespace
