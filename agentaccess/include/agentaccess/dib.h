// SMDIBHandle: the tool's view of the agent's local record database as a
// whole — open and close, partitions and entries in storage order, indexes,
// schema records, named database sets, check and rebuild passes, space and
// cache settings. It holds no state: every operation is one call of the
// agent's store table, passed through unchanged. Operations that need a lock
// first ask the agent to assert it (TheDIB.assertLock) and go on whatever it
// answers; the agent refuses a write itself when the lock is not held.
//
// TheDIB is the process-wide instance. Thread-safety: stateless; the agent
// and the lock discipline (discipline.h) serialise. Valid only while the
// interface is attached; while no table is bound, actions answer -732 and
// queries 0.
#pragma once
#include <cstdint>

#include "tree/cia.h"

// handles.h includes this header, so the handle classes can be named here but not defined.
// References to incomplete types are enough for the declarations below; a source file that creates
// a partition or entry handle must include handles.h itself.
class SMPartitionHandle;
class SMEntryHandle;
class SMStreamHandle;

using SMStatusCallBack = CIAStatusCallback;

// Root of the searchable handles.
class SMSearch_Base {
 public:
  // The virtual destructor lets a handle be destroyed through a pointer to this root: the derived
  // destructors, such as those SMPartitionHandle and SMEntryHandle declare, then still run.
  virtual ~SMSearch_Base() = default;
  virtual int Search() = 0;
};
// Adds no members; it is the shared base of the database, partition and entry interfaces.
// SMValueHandle_Base does not derive from it, so a value handle has no Search and cannot be passed
// where an SMSearch_Base is expected.
class SMSearchContext_Base : public SMSearch_Base {};

// Backup and restore stay with the backup engine; the forms below exist for
// callers built against the full interface and answer -714.
using SMBkrTypes = int32_t;
// Stays an incomplete type here, because the restore forms take a pointer to it and need no
// layout.
struct SMRestore;
using SMBackupCallBack = int (*)(void* context, const void* data, unsigned long size);
using SMRestoreCallBack = int (*)(void* context, void* data, unsigned long size,
                                  unsigned long* used);

// The store handle's interface: the operations below are all the agent's.
class SMDIBHandle_Base : public SMSearchContext_Base {
 public:
  using SMCheckRepairOption = ::SMCheckRepairOption;
  // The operations that follow are pure virtual, so a new one added here makes SMDIBHandle
  // abstract, and TheDIB impossible to define, until it is overridden there too. Declaration order
  // also shapes the virtual table, so callers and implementation must be rebuilt together after an
  // insertion or a move.
  virtual ~SMDIBHandle_Base() = default;
  virtual int close() = 0;
  virtual int create(SMLanguageTag language) = 0;
  virtual int remove() = 0;
  virtual int open() = 0;
  // The overloads differ by argument count, but a lone pointer converts to bool: open("x") picks
  // this form with a = true and the path is lost. A path must come with its three flags.
  virtual int open(bool a) = 0;
  virtual int open(bool a, bool b) = 0;
  virtual int open(const char* path, bool a, bool b, bool c) = 0;
  virtual int wrapDbKey(char* key) = 0;
  virtual int init() = 0;
  virtual int attach() = 0;
  virtual int exit() = 0;
  virtual unsigned int partitionCount() = 0;
  virtual int insertPartition(unsigned int root, unsigned int type, unsigned int state,
                              unsigned short flags, unsigned int extra, SMPartitionHandle& p) = 0;
  virtual int insertPartitionAtID(unsigned int root, unsigned int type, unsigned int state,
                                  unsigned short flags, unsigned int extra, unsigned int id,
                                  SMPartitionHandle& p) = 0;
  // This object keeps no position, so a walk rests on the caller's handle: fill p here, hand the
  // same p to nextPartition, and stop when a call no longer returns 0.
  virtual int firstPartition(SMPartitionHandle& p) = 0;
  virtual int nextPartition(SMPartitionHandle& p) = 0;
  // A bare agent call, which leaves the thread-local lock word of discipline.h as it was: after a
  // direct beginLock that word still says 0. Mixing it with SetLock and ClrLock in one operation
  // therefore makes the word disagree with the agent.
  virtual int beginLock(int mode, unsigned int* a, unsigned int* b, LOCKPRIORITY priority) = 0;
  // Handle operations call this first and ignore its status, so a failed assertion does not stop
  // them. A missing exclusive lock shows up as the agent's refusal of the write that follows,
  // which is why the write's own status must be checked.
  virtual int assertLock(int mode, unsigned int* shared, unsigned int* exclusive) = 0;
  // Returns nothing, so a caller that needs the outcome of giving the lock back goes through
  // ClrLock, which reports it. ClrLock also keeps the required order: the transaction ends first,
  // the lock second.
  virtual void endLock() = 0;
  virtual int beginTransaction(unsigned int* depth) = 0;
  // After a failed write the order is abort, then unlock. With the abort left out, ClrLock finds
  // the transaction still open and commits it, keeping the writes made before the failure.
  virtual int abortTransaction() = 0;
  virtual int endTransaction() = 0;
  virtual int qdbGetReclaimRebuildSpace(unsigned long long* a, unsigned long long* b,
                                        unsigned long long* c) = 0;
  virtual int qdbGetDiskUsage(unsigned long long* a, unsigned long long* b, unsigned long long* c,
                              unsigned long long* d) = 0;
  // The result is an unsigned int, which with 32 bits ends at 4294967295. A database of 5 GiB is
  // 5368709120 bytes and does not fit; the qdb forms above report through 64-bit values.
  virtual int getDiskUsage(unsigned int& bytes) = 0;
  virtual int request(unsigned long verb, char* in, unsigned long outSize, unsigned long* outUsed,
                      char* out) = 0;
  // Storage order has nothing to do with the tree: a parent need not come before its children. To
  // walk the tree, use child and sibling of SMEntryHandle instead.
  virtual int firstEntry(SMEntryHandle& e) = 0;
  virtual int nextEntry(SMEntryHandle& e) = 0;
  virtual int swapEntries(unsigned int a, unsigned int b) = 0;
  virtual int createClassDef(unsigned int id, unsigned int* flags, unsigned int* unresolved) = 0;
  virtual int modifyClassDef(unsigned int id, unsigned int* a, unsigned int* b) = 0;
  virtual int deleteClassDef(unsigned int id) = 0;
  virtual int createAttribDef(unsigned int id, unsigned int* attr) = 0;
  virtual int modifyAttribDef(unsigned int id, unsigned int* a) = 0;
  virtual int deleteAttribDef(unsigned int id) = 0;
  virtual int changeEncryptionScheme(unsigned int id, SMEncryptionScheme scheme) = 0;
  virtual int getEncryptionInfo(unsigned int id, SMEncryptionScheme* scheme, bool* a,
                                unsigned int* b) = 0;
  // Returns the ID itself rather than a status. Since 0 is also the answer while no table is
  // bound, test for 0 before using the result as an ID.
  virtual unsigned int getSystemID(SYS_IDS item) = 0;
  virtual unsigned int mapToSystemID(unsigned int id) = 0;
  virtual SMLanguageTag language() = 0;
  // name is a writable array of 16-bit units, so a u"..." literal, whose type is const char16_t,
  // cannot be passed directly. count must match the number of items behind elements, as a bare
  // pointer does not carry its length.
  virtual int addIndex(unsigned short* name, int count, IX_ELEMENT* elements, unsigned int* id,
                       int* state) = 0;
  virtual int deleteIndex(unsigned int id) = 0;
  // No argument gives the size of name, so the caller must provide room for the longest index name
  // before calling. The same holds for each nextIndex call that reuses the buffer.
  virtual int firstIndex(unsigned int* id, unsigned short* name, int* count, IX_ELEMENT* elements,
                         bool* online) = 0;
  virtual int nextIndex(unsigned int* id, unsigned short* name, int* count, IX_ELEMENT* elements,
                        bool* online) = 0;
  virtual int copyDIB(char* source, char* target, bool withStreams, SMStatusCallBack cb,
                      void* context, const char* a, const char* b) = 0;
  virtual int renameDIB(char* source, char* target, bool replace, bool withStreams,
                        SMStatusCallBack cb, void* context) = 0;
  virtual int selectDIB(char* name, char* a, char* b) = 0;
  virtual int currentDIB(char* name, char* a, char* b) = 0;
  virtual int getDIBInfo(char* name, unsigned int* info) = 0;
  virtual int deleteDIB(char* name, const char* a, const char* b) = 0;
  virtual int state() = 0;
  virtual int backup(SMBkrTypes type, unsigned int a, char* b, SMBackupCallBack cb,
                     unsigned long long c, unsigned long* d) = 0;
  virtual int backup(SMBkrTypes type, unsigned int a, SMBackupCallBack cb, unsigned long long c,
                     unsigned long* d) = 0;
  virtual int backup(SMBkrTypes type, unsigned long long a, SMBackupCallBack cb) = 0;
  virtual int restore(SMRestore* r) = 0;
  virtual int restore(SMRestore* r, char* a) = 0;
  // This form and the pointer form above both take two arguments, so restore(0, 0) is ambiguous
  // and does not compile: a literal 0 converts equally well to an integer and to a pointer. Typed
  // arguments choose one.
  virtual int restore(unsigned long long a, SMRestoreCallBack cb) = 0;
  virtual int checkRepair(SMCheckRepairOption option, char* source, char* target,
                          SMLanguageTag language, SMStatusCallBack cb, void* context,
                          long long* a, long long* b) = 0;
  virtual int checkRepairTrees(unsigned int* roots, unsigned int* a, unsigned int* partitions,
                               unsigned int mode, SMStatusCallBack cb, void* context,
                               long long* b, long long* c) = 0;
  virtual int checkOrphanedStreams(SMStatusCallBack cb, void* context) = 0;
  virtual int reclaimSpace(SMStatusCallBack cb, void* context) = 0;
  virtual int registerWatchDog(SMStatusCallBack cb, void* context) = 0;
  virtual int createTempStream(int a, int b, SMStreamHandle& s) = 0;
  virtual void clearConnAndTask(int connection, int task) = 0;
  // false is also the answer while no table is bound, so it proves that the database is writable
  // only when the interface is known to be attached.
  virtual bool isReadOnly() = 0;
  virtual int unicodeCompare(int mode, unsigned short* a, unsigned short* b) = 0;
  virtual int setProductVersion(char* name, unsigned long major, unsigned long minor) = 0;
  virtual int getProductVersion(char* name, unsigned long* major, unsigned long* minor) = 0;
};

// Since the object holds no state, any instance acts on the same database as TheDIB, and
// destroying one neither closes the database nor ends a lock or transaction.
class SMDIBHandle : public SMDIBHandle_Base {
 public:
  SMDIBHandle() = default;
  ~SMDIBHandle() override = default;

  int Search() override;
  int close() override;
  int create(SMLanguageTag language) override;
  int remove() override;
  int open() override;
  int open(bool a) override;
  // open(true, false) and open(true, true) send the agent the same request, so a caller cannot get
  // a different result by changing b.
  int open(bool a, bool b) override;  // b is dropped
  int open(const char* path, bool a, bool b, bool c) override;  // c is dropped
  int wrapDbKey(char* key) override;
  int init() override;
  int attach() override;
  int exit() override;
  unsigned int partitionCount() override;
  int insertPartition(unsigned int root, unsigned int type, unsigned int state,
                              unsigned short flags, unsigned int extra, SMPartitionHandle& p) override;
  int insertPartitionAtID(unsigned int root, unsigned int type, unsigned int state,
                                  unsigned short flags, unsigned int extra, unsigned int id,
                                  SMPartitionHandle& p) override;
  int firstPartition(SMPartitionHandle& p) override;
  int nextPartition(SMPartitionHandle& p) override;
  int beginLock(int mode, unsigned int* a, unsigned int* b, LOCKPRIORITY priority) override;
  int assertLock(int mode, unsigned int* shared, unsigned int* exclusive) override;
  void endLock() override;
  int beginTransaction(unsigned int* depth) override;
  int abortTransaction() override;
  int endTransaction() override;
  int qdbGetReclaimRebuildSpace(unsigned long long* a, unsigned long long* b,
                                        unsigned long long* c) override;
  int qdbGetDiskUsage(unsigned long long* a, unsigned long long* b, unsigned long long* c,
                              unsigned long long* d) override;
  int getDiskUsage(unsigned int& bytes) override;
  int request(unsigned long verb, char* in, unsigned long outSize, unsigned long* outUsed,
                      char* out) override;
  int firstEntry(SMEntryHandle& e) override;
  int nextEntry(SMEntryHandle& e) override;
  int swapEntries(unsigned int a, unsigned int b) override;
  int createClassDef(unsigned int id, unsigned int* flags, unsigned int* unresolved) override;
  int modifyClassDef(unsigned int id, unsigned int* a, unsigned int* b) override;
  int deleteClassDef(unsigned int id) override;
  int createAttribDef(unsigned int id, unsigned int* attr) override;
  int modifyAttribDef(unsigned int id, unsigned int* a) override;
  int deleteAttribDef(unsigned int id) override;
  int changeEncryptionScheme(unsigned int id, SMEncryptionScheme scheme) override;
  int getEncryptionInfo(unsigned int id, SMEncryptionScheme* scheme, bool* a,
                                unsigned int* b) override;
  unsigned int getSystemID(SYS_IDS item) override;
  unsigned int mapToSystemID(unsigned int id) override;
  SMLanguageTag language() override;
  int addIndex(unsigned short* name, int count, IX_ELEMENT* elements, unsigned int* id,
                       int* state) override;
  int deleteIndex(unsigned int id) override;
  int firstIndex(unsigned int* id, unsigned short* name, int* count, IX_ELEMENT* elements,
                         bool* online) override;
  int nextIndex(unsigned int* id, unsigned short* name, int* count, IX_ELEMENT* elements,
                        bool* online) override;
  int copyDIB(char* source, char* target, bool withStreams, SMStatusCallBack cb,
                      void* context, const char* a, const char* b) override;
  int renameDIB(char* source, char* target, bool replace, bool withStreams,
                        SMStatusCallBack cb, void* context) override;
  int selectDIB(char* name, char* a, char* b) override;
  int currentDIB(char* name, char* a, char* b) override;
  int getDIBInfo(char* name, unsigned int* info) override;
  int deleteDIB(char* name, const char* a, const char* b) override;
  int state() override;
  int backup(SMBkrTypes type, unsigned int a, char* b, SMBackupCallBack cb,
                     unsigned long long c, unsigned long* d) override;
  int backup(SMBkrTypes type, unsigned int a, SMBackupCallBack cb, unsigned long long c,
                     unsigned long* d) override;
  int backup(SMBkrTypes type, unsigned long long a, SMBackupCallBack cb) override;
  int restore(SMRestore* r) override;
  int restore(SMRestore* r, char* a) override;
  int restore(unsigned long long a, SMRestoreCallBack cb) override;
  int checkRepair(SMCheckRepairOption option, char* source, char* target,
                          SMLanguageTag language, SMStatusCallBack cb, void* context,
                          long long* a, long long* b) override;
  int checkRepairTrees(unsigned int* roots, unsigned int* a, unsigned int* partitions,
                               unsigned int mode, SMStatusCallBack cb, void* context,
                               long long* b, long long* c) override;
  int checkOrphanedStreams(SMStatusCallBack cb, void* context) override;
  int reclaimSpace(SMStatusCallBack cb, void* context) override;
  int registerWatchDog(SMStatusCallBack cb, void* context) override;
  int createTempStream(int a, int b, SMStreamHandle& s) override;
  void clearConnAndTask(int connection, int task) override;
  bool isReadOnly() override;
  int unicodeCompare(int mode, unsigned short* a, unsigned short* b) override;
  int setProductVersion(char* name, unsigned long major, unsigned long minor) override;
  int getProductVersion(char* name, unsigned long* major, unsigned long* minor) override;
  // This and the next two are new virtual functions, absent from SMDIBHandle_Base, so code holding
  // a pointer to the base cannot reach them.
  virtual int getFormat(unsigned int* format);
  virtual int setFormat(unsigned int format);
  virtual int startAttrMovement(unsigned int attr);

  // Class-wide settings of the agent's cache.
  static int maxMemoryUsage(unsigned long bytes, int flags);
  // Needs no instance but still needs the attach, because the figure comes from the agent's table:
  // 0 can mean that nothing is bound rather than a limit of zero.
  static unsigned long maxMemoryUsage();
  static int qdbConfigCacheAdjustor(unsigned int a, unsigned int b, unsigned int c,
                                    unsigned int d, bool e);
  static int qdbConfigHardCacheLimit(unsigned int a, bool b, unsigned int c, unsigned int d,
                                     unsigned int e, bool f);
  static int qdbSetCacheAdjustInterval(unsigned int seconds, bool a);
  static int qdbSetCacheCleanupInterval(unsigned int seconds, bool a);
  static unsigned int qdbGetCacheAdjustInterval();
  static unsigned int qdbGetCacheCleanupInterval();
  // There is no status to check, so the call itself does not tell whether info was filled. Make
  // sure the interface is attached first.
  static void qdbGetCacheInfo(QdbCacheInfoTag* info);
};

// The handle classes also use this instance to assert their locks, so it has to exist before the
// first handle operation and outlive the last.
extern SMDIBHandle TheDIB;
