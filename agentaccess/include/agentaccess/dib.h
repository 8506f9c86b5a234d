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

class SMPartitionHandle;
class SMEntryHandle;
class SMStreamHandle;

using SMStatusCallBack = CIAStatusCallback;

// Root of the searchable handles.
class SMSearch_Base {
 public:
  virtual ~SMSearch_Base() = default;
  virtual int Search() = 0;
};
class SMSearchContext_Base : public SMSearch_Base {};

// Backup and restore stay with the backup engine; the forms below exist for
// callers built against the full interface and answer -714.
using SMBkrTypes = int32_t;
struct SMRestore;
using SMBackupCallBack = int (*)(void* context, const void* data, unsigned long size);
using SMRestoreCallBack = int (*)(void* context, void* data, unsigned long size,
                                  unsigned long* used);

class SMDIBHandle : public SMSearchContext_Base {
 public:
  using SMCheckRepairOption = ::SMCheckRepairOption;
  SMDIBHandle() = default;
  ~SMDIBHandle() override = default;

  int Search() override;
  virtual int close();
  virtual int create(SMLanguageTag language);
  virtual int remove();
  virtual int open();
  virtual int open(bool a);
  virtual int open(bool a, bool b);  // b is dropped
  virtual int open(const char* path, bool a, bool b, bool c);  // c is dropped
  virtual int wrapDbKey(char* key);
  virtual int init();
  virtual int attach();
  virtual int exit();
  virtual unsigned int partitionCount();
  virtual int insertPartition(unsigned int root, unsigned int type, unsigned int state,
                              unsigned short flags, unsigned int extra, SMPartitionHandle& p);
  virtual int insertPartitionAtID(unsigned int root, unsigned int type, unsigned int state,
                                  unsigned short flags, unsigned int extra, unsigned int id,
                                  SMPartitionHandle& p);
  virtual int firstPartition(SMPartitionHandle& p);
  virtual int nextPartition(SMPartitionHandle& p);
  virtual int beginLock(int mode, unsigned int* a, unsigned int* b, LOCKPRIORITY priority);
  virtual int assertLock(int mode, unsigned int* shared, unsigned int* exclusive);
  virtual void endLock();
  virtual int beginTransaction(unsigned int* depth);
  virtual int abortTransaction();
  virtual int endTransaction();
  virtual int qdbGetReclaimRebuildSpace(unsigned long long* a, unsigned long long* b,
                                        unsigned long long* c);
  virtual int qdbGetDiskUsage(unsigned long long* a, unsigned long long* b, unsigned long long* c,
                              unsigned long long* d);
  virtual int getDiskUsage(unsigned int& kilobytes);
  virtual int request(unsigned long verb, char* in, unsigned long outSize, unsigned long* outUsed,
                      char* out);
  virtual int firstEntry(SMEntryHandle& e);
  virtual int nextEntry(SMEntryHandle& e);
  virtual int swapEntries(unsigned int a, unsigned int b);
  virtual int createClassDef(unsigned int id, unsigned int* a, unsigned int* b);
  virtual int modifyClassDef(unsigned int id, unsigned int* a, unsigned int* b);
  virtual int deleteClassDef(unsigned int id);
  virtual int createAttribDef(unsigned int id, unsigned int* a);
  virtual int modifyAttribDef(unsigned int id, unsigned int* a);
  virtual int deleteAttribDef(unsigned int id);
  virtual int changeEncryptionScheme(unsigned int id, SMEncryptionScheme scheme);
  virtual int getEncryptionInfo(unsigned int id, SMEncryptionScheme* scheme, bool* a,
                                unsigned int* b);
  virtual unsigned int getSystemID(SYS_IDS item);
  virtual unsigned int mapToSystemID(unsigned int id);
  virtual SMLanguageTag language();
  virtual int addIndex(unsigned short* name, int count, IX_ELEMENT* elements, unsigned int* id,
                       int* state);
  virtual int deleteIndex(unsigned int id);
  virtual int firstIndex(unsigned int* id, unsigned short* name, int* count, IX_ELEMENT* elements,
                         bool* online);
  virtual int nextIndex(unsigned int* id, unsigned short* name, int* count, IX_ELEMENT* elements,
                        bool* online);
  virtual int copyDIB(char* source, char* target, bool withStreams, SMStatusCallBack cb,
                      void* context, const char* a, const char* b);
  virtual int renameDIB(char* source, char* target, bool replace, bool withStreams,
                        SMStatusCallBack cb, void* context);
  virtual int selectDIB(char* name, char* a, char* b);
  virtual int currentDIB(char* name, char* a, char* b);
  virtual int getDIBInfo(char* name, unsigned int* info);
  virtual int deleteDIB(char* name, const char* a, const char* b);
  virtual int state();
  virtual int backup(SMBkrTypes type, unsigned int a, char* b, SMBackupCallBack cb,
                     unsigned long long c, unsigned long* d);
  virtual int backup(SMBkrTypes type, unsigned int a, SMBackupCallBack cb, unsigned long long c,
                     unsigned long* d);
  virtual int backup(SMBkrTypes type, unsigned long long a, SMBackupCallBack cb);
  virtual int restore(SMRestore* r);
  virtual int restore(SMRestore* r, char* a);
  virtual int restore(unsigned long long a, SMRestoreCallBack cb);
  virtual int checkRepair(SMCheckRepairOption option, char* source, char* target,
                          SMLanguageTag language, SMStatusCallBack cb, void* context,
                          long long* a, long long* b);
  virtual int checkRepairTrees(unsigned int* roots, unsigned int* a, unsigned int* partitions,
                               unsigned int mode, SMStatusCallBack cb, void* context,
                               long long* b, long long* c);
  virtual int checkOrphanedStreams(SMStatusCallBack cb, void* context);
  virtual int reclaimSpace(SMStatusCallBack cb, void* context);
  virtual int registerWatchDog(SMStatusCallBack cb, void* context);
  virtual int createTempStream(int a, int b, SMStreamHandle& s);
  virtual void clearConnAndTask(int connection, int task);
  virtual bool isReadOnly();
  virtual int unicodeCompare(int mode, unsigned short* a, unsigned short* b);
  virtual int setProductVersion(char* name, unsigned long major, unsigned long minor);
  virtual int getProductVersion(char* name, unsigned long* major, unsigned long* minor);
  virtual int getFormat(unsigned int* format);
  virtual int setFormat(unsigned int format);
  virtual int startAttrMovement(unsigned int attr);

  // Class-wide settings of the agent's cache.
  static int maxMemoryUsage(unsigned long bytes, int flags);
  static unsigned long maxMemoryUsage();
  static int qdbConfigCacheAdjustor(unsigned int a, unsigned int b, unsigned int c,
                                    unsigned int d, bool e);
  static int qdbConfigHardCacheLimit(unsigned int a, bool b, unsigned int c, unsigned int d,
                                     unsigned int e, bool f);
  static int qdbSetCacheAdjustInterval(unsigned int seconds, bool a);
  static int qdbSetCacheCleanupInterval(unsigned int seconds, bool a);
  static unsigned int qdbGetCacheAdjustInterval();
  static unsigned int qdbGetCacheCleanupInterval();
  static void qdbGetCacheInfo(QdbCacheInfoTag* info);
};

extern SMDIBHandle TheDIB;
