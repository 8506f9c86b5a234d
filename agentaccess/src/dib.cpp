// SMDIBHandle: each operation is one call of the store table.
#include "agentaccess/dib.h"

#include "agentaccess/handles.h"
#include "agentaccess/iterator.h"
#include "forward.h"

namespace {
using access_detail::Fwd;
using access_detail::kAny;
using access_detail::kExclusive;
using access_detail::kShared;
using access_detail::StoreT;
}  // namespace
using T = CIAStoreTable;

// The one process-wide handle. Methods here pass on only their arguments and the table, no data
// member of the object, and StoreT() is asked afresh on each call, so the object may exist before
// the agent is attached.
SMDIBHandle TheDIB;

// The pattern of nearly all methods below: Fwd gets the current table and the slot to call, and
// its result goes back unchanged.
int SMDIBHandle::Search() { return Fwd(StoreT(), &T::search); }
int SMDIBHandle::close() { return Fwd(StoreT(), &T::close); }
int SMDIBHandle::create(SMLanguageTag l) { return Fwd(StoreT(), &T::create, l); }
int SMDIBHandle::remove() { return Fwd(StoreT(), &T::remove); }
int SMDIBHandle::open() { return Fwd(StoreT(), &T::open); }
// Table slots are data members and cannot be overloaded, so each form of open has a slot with its
// own name: open, openRestricted and openPath.
int SMDIBHandle::open(bool a) { return Fwd(StoreT(), &T::openRestricted, a); }
// The second flag is unnamed and dropped, so this does exactly what the form with one flag does.
int SMDIBHandle::open(bool a, bool) { return Fwd(StoreT(), &T::openRestricted, a); }
// Here too the last flag is dropped; only the path and the first two flags reach the slot.
int SMDIBHandle::open(const char* path, bool a, bool b, bool) {
  return Fwd(StoreT(), &T::openPath, path, a, b);
}
// Answers with a fixed code and never touches the table. Other operations below that return
// ACCESS_ERR_NOT_OFFERED work the same way, so their arguments stay as the caller left them.
int SMDIBHandle::wrapDbKey(char*) { return ACCESS_ERR_NOT_OFFERED; }
int SMDIBHandle::init() { return Fwd(StoreT(), &T::init); }
int SMDIBHandle::attach() { return Fwd(StoreT(), &T::attach); }
int SMDIBHandle::exit() { return Fwd(StoreT(), &T::exit); }
// Reads assert the shared lock and changes the exclusive one. The assertion comes before the
// forward, and it takes no lock itself: the caller must already hold it.
unsigned int SMDIBHandle::partitionCount() {
  AssertLock(kShared);
  return Fwd(StoreT(), &T::partitionCount);
}
// The partition handle is passed as its record, so the slot works on the caller's handle directly
// and no copying back is needed.
int SMDIBHandle::insertPartition(unsigned int root, unsigned int type, unsigned int state,
                                 unsigned short flags, unsigned int extra, SMPartitionHandle& p) {
  AssertLock(kExclusive);
  return Fwd(StoreT(), &T::insertPartition, root, type, state, flags, extra, p.record());
}
// Differs from insertPartition only in that the caller chooses the partition's ID, which goes just
// before the record.
int SMDIBHandle::insertPartitionAtID(unsigned int root, unsigned int type, unsigned int state,
                                     unsigned short flags, unsigned int extra, unsigned int id,
                                     SMPartitionHandle& p) {
  AssertLock(kExclusive);
  return Fwd(StoreT(), &T::insertPartitionAtID, root, type, state, flags, extra, id, p.record());
}
// Starts a walk that nextPartition carries on with the same handle. Nothing here holds the lock
// between the calls, so the caller has to keep it for the whole walk.
int SMDIBHandle::firstPartition(SMPartitionHandle& p) {
  AssertLock(kShared);
  return Fwd(StoreT(), &T::firstPartition, p.record());
}
int SMDIBHandle::nextPartition(SMPartitionHandle& p) {
  AssertLock(kShared);
  return Fwd(StoreT(), &T::nextPartition, p.record());
}
// Locks are not taken through this class: beginLock reports that it is not offered and endLock
// does nothing, so calling the pair protects nothing.
int SMDIBHandle::beginLock(int, unsigned int*, unsigned int*, LOCKPRIORITY) {
  return ACCESS_ERR_NOT_OFFERED;
}
// Hands the question to the store's own slot and returns its code, with the two pointers passed
// through. It is separate from the AssertLock calls made by the methods here.
int SMDIBHandle::assertLock(int mode, unsigned int* shared, unsigned int* exclusive) {
  return Fwd(StoreT(), &T::assertLock, mode, shared, exclusive);
}
// Empty to match beginLock, which never takes a lock. A lock obtained in another way stays held
// after this call.
void SMDIBHandle::endLock() {}
// None of the three transaction calls asserts a lock here, so this class does not check that a
// writer took the exclusive lock before beginning.
int SMDIBHandle::beginTransaction(unsigned int* depth) {
  return Fwd(StoreT(), &T::beginTransaction, depth);
}
int SMDIBHandle::abortTransaction() { return Fwd(StoreT(), &T::abortTransaction); }
int SMDIBHandle::endTransaction() { return Fwd(StoreT(), &T::endTransaction); }
int SMDIBHandle::qdbGetReclaimRebuildSpace(unsigned long long* a, unsigned long long* b,
                                           unsigned long long* c) {
  return Fwd(StoreT(), &T::qdbGetReclaimRebuildSpace, a, b, c);
}
int SMDIBHandle::qdbGetDiskUsage(unsigned long long* a, unsigned long long* b,
                                 unsigned long long* c, unsigned long long* d) {
  return Fwd(StoreT(), &T::qdbGetDiskUsage, a, b, c, d);
}
// The interface takes a reference and the slot a pointer, so the address is passed and the slot is
// never handed null by this method.
int SMDIBHandle::getDiskUsage(unsigned int& bytes) {
  return Fwd(StoreT(), &T::getDiskUsage, &bytes);
}
// outSize describes only the reply buffer. No length goes along for the request in `in`, so its
// content has to be complete by itself for the verb.
int SMDIBHandle::request(unsigned long verb, char* in, unsigned long outSize,
                         unsigned long* outUsed, char* out) {
  return Fwd(StoreT(), &T::request, verb, in, outSize, outUsed, out);
}
// The entry walk has the same form as the partition walk: nextEntry continues from the record that
// this call was given, under a shared lock the caller keeps.
int SMDIBHandle::firstEntry(SMEntryHandle& e) {
  AssertLock(kShared);
  return Fwd(StoreT(), &T::firstEntry, e.record());
}
int SMDIBHandle::nextEntry(SMEntryHandle& e) {
  AssertLock(kShared);
  return Fwd(StoreT(), &T::nextEntry, e.record());
}
int SMDIBHandle::swapEntries(unsigned int a, unsigned int b) {
  AssertLock(kExclusive);
  return Fwd(StoreT(), &T::swapEntries, a, b);
}
// Creating, modifying and deleting class or attribute definitions all assert the exclusive lock,
// so a schema change must be made inside the caller's exclusive bracket.
int SMDIBHandle::createClassDef(unsigned int id, unsigned int* flags, unsigned int* unresolved) {
  AssertLock(kExclusive);
  return Fwd(StoreT(), &T::createClassDef, id, flags, unresolved);
}
int SMDIBHandle::modifyClassDef(unsigned int id, unsigned int* a, unsigned int* b) {
  AssertLock(kExclusive);
  return Fwd(StoreT(), &T::modifyClassDef, id, a, b);
}
int SMDIBHandle::deleteClassDef(unsigned int id) {
  AssertLock(kExclusive);
  return Fwd(StoreT(), &T::deleteClassDef, id);
}
int SMDIBHandle::createAttribDef(unsigned int id, unsigned int* attr) {
  AssertLock(kExclusive);
  return Fwd(StoreT(), &T::createAttribDef, id, attr);
}
int SMDIBHandle::modifyAttribDef(unsigned int id, unsigned int* a) {
  AssertLock(kExclusive);
  return Fwd(StoreT(), &T::modifyAttribDef, id, a);
}
int SMDIBHandle::deleteAttribDef(unsigned int id) {
  AssertLock(kExclusive);
  return Fwd(StoreT(), &T::deleteAttribDef, id);
}
int SMDIBHandle::changeEncryptionScheme(unsigned int id, SMEncryptionScheme scheme) {
  AssertLock(kExclusive);
  return Fwd(StoreT(), &T::changeEncryptionScheme, id, scheme);
}
// Only looks up the scheme, so it asserts no lock, while changeEncryptionScheme asserts the
// exclusive one.
int SMDIBHandle::getEncryptionInfo(unsigned int id, SMEncryptionScheme* scheme, bool* a,
                                   unsigned int* b) {
  return Fwd(StoreT(), &T::getEncryptionInfo, id, scheme, a, b);
}
unsigned int SMDIBHandle::getSystemID(SYS_IDS item) { return Fwd(StoreT(), &T::getSystemID, item); }
// There is no slot for the reverse lookup. The answer is 0 for every ID, so 0 says nothing about
// whether the ID is a system one.
unsigned int SMDIBHandle::mapToSystemID(unsigned int) { return 0; }
SMLanguageTag SMDIBHandle::language() { return Fwd(StoreT(), &T::language); }
int SMDIBHandle::addIndex(unsigned short* name, int count, IX_ELEMENT* elements, unsigned int* id,
                          int* state) {
  AssertLock(kExclusive);
  return Fwd(StoreT(), &T::addIndex, name, count, elements, id, state);
}
int SMDIBHandle::deleteIndex(unsigned int id) {
  AssertLock(kExclusive);
  return Fwd(StoreT(), &T::deleteIndex, id);
}
int SMDIBHandle::firstIndex(unsigned int* id, unsigned short* name, int* count,
                            IX_ELEMENT* elements, bool* online) {
  AssertLock(kExclusive);
  return Fwd(StoreT(), &T::firstIndex, id, name, count, elements, online);
}
int SMDIBHandle::nextIndex(unsigned int* id, unsigned short* name, int* count,
                           IX_ELEMENT* elements, bool* online) {
  return Fwd(StoreT(), &T::nextIndex, id, name, count, elements, online);
}
// The copy, rename, select and delete calls for a whole store assert no lock here. The callback
// and its context are passed on as they are, so the context must stay valid until the call
// returns.
int SMDIBHandle::copyDIB(char* source, char* target, bool withStreams, SMStatusCallBack cb,
                         void* context, const char* a, const char* b) {
  return Fwd(StoreT(), &T::copyDIB, source, target, withStreams, cb, context, a, b);
}
int SMDIBHandle::renameDIB(char* source, char* target, bool replace, bool withStreams,
                           SMStatusCallBack cb, void* context) {
  return Fwd(StoreT(), &T::renameDIB, source, target, replace, withStreams, cb, context);
}
int SMDIBHandle::selectDIB(char* name, char* a, char* b) {
  return Fwd(StoreT(), &T::selectDIB, name, a, b);
}
int SMDIBHandle::currentDIB(char* name, char* a, char* b) {
  return Fwd(StoreT(), &T::currentDIB, name, a, b);
}
int SMDIBHandle::getDIBInfo(char* name, unsigned int* info) {
  return Fwd(StoreT(), &T::getDIBInfo, name, info);
}
int SMDIBHandle::deleteDIB(char* name, const char* a, const char* b) {
  return Fwd(StoreT(), &T::deleteDIB, name, a, b);
}
int SMDIBHandle::state() { return Fwd(StoreT(), &T::state); }
// The backup and restore forms all end here in the same way: no callback is run and no data is
// read or written, so a caller has to treat the code as a failed backup.
int SMDIBHandle::backup(SMBkrTypes, unsigned int, char*, SMBackupCallBack, unsigned long long,
                        unsigned long*) {
  return ACCESS_ERR_NOT_OFFERED;
}
int SMDIBHandle::backup(SMBkrTypes, unsigned int, SMBackupCallBack, unsigned long long,
                        unsigned long*) {
  return ACCESS_ERR_NOT_OFFERED;
}
int SMDIBHandle::backup(SMBkrTypes, unsigned long long, SMBackupCallBack) {
  return ACCESS_ERR_NOT_OFFERED;
}
int SMDIBHandle::restore(SMRestore*) { return ACCESS_ERR_NOT_OFFERED; }
int SMDIBHandle::restore(SMRestore*, char*) { return ACCESS_ERR_NOT_OFFERED; }
int SMDIBHandle::restore(unsigned long long, SMRestoreCallBack) { return ACCESS_ERR_NOT_OFFERED; }
// Asserts kAny instead of kExclusive, so this method does not itself insist on the exclusive lock.
// checkRepairTrees and registerWatchDog ask for the same.
int SMDIBHandle::checkRepair(SMCheckRepairOption option, char* source, char* target,
                             SMLanguageTag language, SMStatusCallBack cb, void* context,
                             long long* a, long long* b) {
  AssertLock(kAny);
  return Fwd(StoreT(), &T::checkRepair, option, source, target, language, cb, context, a, b);
}
int SMDIBHandle::checkRepairTrees(unsigned int* roots, unsigned int* a, unsigned int* partitions,
                                  unsigned int mode, SMStatusCallBack cb, void* context,
                                  long long* b, long long* c) {
  AssertLock(kAny);
  return Fwd(StoreT(), &T::checkRepairTrees, roots, a, partitions, mode, cb, context, b, c);
}
int SMDIBHandle::checkOrphanedStreams(SMStatusCallBack cb, void* context) {
  return Fwd(StoreT(), &T::checkOrphanedStreams, cb, context);
}
int SMDIBHandle::reclaimSpace(SMStatusCallBack cb, void* context) {
  return Fwd(StoreT(), &T::reclaimSpace, cb, context);
}
int SMDIBHandle::registerWatchDog(SMStatusCallBack cb, void* context) {
  AssertLock(kAny);
  return Fwd(StoreT(), &T::registerWatchDog, cb, context);
}
// The stream handle is not touched, so it must not be used as if it had been opened.
int SMDIBHandle::createTempStream(int, int, SMStreamHandle&) { return ACCESS_ERR_NOT_OFFERED; }
void SMDIBHandle::clearConnAndTask(int, int) {}
// The slot's number becomes a bool, but it counts only while there is a table. Without one the
// answer is false, whatever Fwd returned, so false does not prove that the store can be written.
bool SMDIBHandle::isReadOnly() { return Fwd(StoreT(), &T::isReadOnly) != 0 && StoreT(); }
// The result is an error code and not an ordering, so it must not be used to sort or to test for
// equality.
int SMDIBHandle::unicodeCompare(int, unsigned short*, unsigned short*) {
  return ACCESS_ERR_NOT_OFFERED;
}
int SMDIBHandle::setProductVersion(char* name, unsigned long major, unsigned long minor) {
  return Fwd(StoreT(), &T::setProductVersion, name, major, minor);
}
int SMDIBHandle::getProductVersion(char* name, unsigned long* major, unsigned long* minor) {
  return Fwd(StoreT(), &T::getProductVersion, name, major, minor);
}
// Reading the format needs the shared lock and setFormat the exclusive one, so a caller that reads
// and then changes it should hold the exclusive lock across both.
int SMDIBHandle::getFormat(unsigned int* format) {
  AssertLock(kShared);
  return Fwd(StoreT(), &T::getFormat, format);
}
int SMDIBHandle::setFormat(unsigned int format) {
  AssertLock(kExclusive);
  return Fwd(StoreT(), &T::setFormat, format);
}
int SMDIBHandle::startAttrMovement(unsigned int attr) {
  return Fwd(StoreT(), &T::startAttrMovement, attr);
}

// Setter and getter share a name here but use two slots, setMaxMemoryUsage and maxMemoryUsage; the
// arguments alone decide which one runs.
int SMDIBHandle::maxMemoryUsage(unsigned long bytes, int flags) {
  return Fwd(StoreT(), &T::setMaxMemoryUsage, bytes, flags);
}
unsigned long SMDIBHandle::maxMemoryUsage() { return Fwd(StoreT(), &T::maxMemoryUsage); }
int SMDIBHandle::qdbConfigCacheAdjustor(unsigned int a, unsigned int b, unsigned int c,
                                        unsigned int d, bool e) {
  return Fwd(StoreT(), &T::qdbConfigCacheAdjustor, a, b, c, d, e);
}
int SMDIBHandle::qdbConfigHardCacheLimit(unsigned int a, bool b, unsigned int c, unsigned int d,
                                         unsigned int e, bool f) {
  return Fwd(StoreT(), &T::qdbConfigHardCacheLimit, a, b, c, d, e, f);
}
int SMDIBHandle::qdbSetCacheAdjustInterval(unsigned int s, bool a) {
  return Fwd(StoreT(), &T::qdbSetCacheAdjustInterval, s, a);
}
int SMDIBHandle::qdbSetCacheCleanupInterval(unsigned int s, bool a) {
  return Fwd(StoreT(), &T::qdbSetCacheCleanupInterval, s, a);
}
unsigned int SMDIBHandle::qdbGetCacheAdjustInterval() {
  return Fwd(StoreT(), &T::qdbGetCacheAdjustInterval);
}
unsigned int SMDIBHandle::qdbGetCacheCleanupInterval() {
  return Fwd(StoreT(), &T::qdbGetCacheCleanupInterval);
}
// Returns nothing, so the caller can judge the outcome only by what info holds afterwards; setting
// its fields beforehand makes an untouched structure recognisable.
void SMDIBHandle::qdbGetCacheInfo(QdbCacheInfoTag* info) {
  Fwd(StoreT(), &T::qdbGetCacheInfo, info);
}
