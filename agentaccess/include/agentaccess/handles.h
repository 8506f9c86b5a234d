// Cursor handles on the agent's record database: SMPartitionHandle (one
// partition record), SMEntryHandle (one entry) and SMValueHandle (one
// attribute value).
//
// Each holds only the handle record the agent works on (a kind word and the
// agent-side handle, 0 for none) and forwards every operation to one slot of
// its agent table, with the address of that record first. Operations that
// need a lock first ask the agent to assert it (shared for reads, exclusive
// for most writes; the mode of each operation is the interface's) and go on
// whatever it answers. The agent re-seeks a handle's record by key on every
// call, so a handle survives deletes, commits and rollbacks.
//
// Thread-safety: a handle belongs to the thread that made it and must not
// outlive the attach (attach.h). Copies get their own agent-side handle.
#pragma once
#include <cstdint>

#include "agentaccess/dib.h"
#include "tree/cia.h"

class SMValueHandle;
class SMStreamHandle;

// The handle record passed to the agent by address.
class SMHandleRecord {
 public:
  CIAHandle* record() { return &rec_; }
  const CIAHandle* record() const { return &rec_; }
  uint32_t kind() const { return rec_.kind; }
  uint64_t handle() const { return rec_.handle; }

 protected:
  CIAHandle rec_{CIA_KIND_STORE, 0};
};

class SMPartitionHandle : public SMSearchContext_Base, public SMHandleRecord {
 public:
  SMPartitionHandle();
  SMPartitionHandle(const SMPartitionHandle& src);
  SMPartitionHandle& operator=(const SMPartitionHandle& src);
  ~SMPartitionHandle() override;

  int Search() override;
  virtual unsigned int id();
  virtual unsigned int rootID();
  virtual int rootID(unsigned int id);
  virtual unsigned int flags();
  virtual int flags(unsigned int flags);
  virtual unsigned int type();
  virtual int type(unsigned int type);
  virtual unsigned int state();
  virtual int state(unsigned int state);
  virtual TIMESTAMP lastTimeStampIssued();
  virtual int lastTimeStampIssued(TIMESTAMP& ts);
  virtual int use(unsigned int id);
  virtual int unuse();
  virtual int purge();
  virtual int entryCount(unsigned int* count);
  virtual unsigned long long partitionSize();
  virtual int addToChangeCache(unsigned int entry);
  virtual int removeFromChangeCache(unsigned int entry);
  virtual int isInChangeCache(unsigned int entry);
  virtual int firstInChangeCache(unsigned int* entry);
  virtual int nextInChangeCache(unsigned int* entry);
  virtual int clearChangeCache();
  virtual int addToChangeCache(unsigned int entry, unsigned long size, char* data, TIMESTAMP* ts);
  virtual int firstInChangeCache(unsigned long size, char* data, unsigned long* used,
                                 unsigned int* entry, TIMESTAMP* ts);
  virtual int nextInChangeCache(unsigned long size, char* data, unsigned long* used,
                                unsigned int* entry, TIMESTAMP* ts);
  virtual int positionInChangeCache(unsigned long size, char* data, unsigned long* used,
                                    unsigned int* entry, TIMESTAMP* ts);
};

// Relative names are read into a caller's buffer of `units` 16-bit units;
// kRDNUnits holds every relative name the directory accepts.
inline constexpr unsigned int kRDNUnits = 258;

class SMEntryHandle : public SMSearchContext_Base, public SMHandleRecord {
 public:
  SMEntryHandle();
  SMEntryHandle(const SMEntryHandle& src);
  SMEntryHandle& operator=(const SMEntryHandle& src);
  ~SMEntryHandle() override;

  int Search() override;
  virtual int use(unsigned int id);
  virtual int use(unsigned int parent, const unsigned short* rdn, const unsigned short* delims,
                  unsigned int flags);
  virtual int use(unsigned int id, const TIMESTAMP* cts);
  virtual int unuse();
  virtual int purge();
  virtual unsigned int id();
  virtual unsigned int partitionID();
  virtual int partitionID(unsigned int id);
  virtual TIMESTAMP cts();
  virtual int cts(const TIMESTAMP& ts);
  virtual TIMESTAMP mts();
  virtual int mts(const TIMESTAMP& ts);
  virtual unsigned int flags();
  virtual int flags(unsigned int flags);
  virtual unsigned int internalflags();
  virtual int internalflags(unsigned int flags);
  virtual unsigned int parentID();
  virtual int parentID(unsigned int id);
  virtual unsigned int classID();
  virtual int classID(unsigned int id);
  // The typed relative name, bounded by the buffer (-649 when it does not fit).
  virtual int rdn(unsigned short* buffer, unsigned int units = kRDNUnits);
  virtual int setRDN(const unsigned short* rdn, const unsigned short* delims);
  virtual int AddAuxillaryClass(unsigned int classID);
  virtual int RemoveAuxillaryClass(unsigned int classID);
  virtual unsigned int subordinateCount();
  virtual int subordinateCount(unsigned int count);
  virtual int sibling();
  virtual int child();
  virtual int insertChild(const unsigned short* rdn, const unsigned short* delims,
                          unsigned int classID, unsigned int flags, const TIMESTAMP* cts,
                          SMEntryHandle& child);
  virtual int insertChildExt(const unsigned short* rdn, const unsigned short* delims,
                             unsigned long classID, unsigned int flags, const TIMESTAMP* cts,
                             SMEntryHandle& child, int a, int b);
  virtual int insertChildExt2(const unsigned short* rdn, const unsigned short* delims,
                              unsigned long classID, unsigned int flags, const TIMESTAMP* cts,
                              SMEntryHandle& child, int a, int b, SMEncryptionScheme scheme);
  virtual int getAttribute(SMValueHandle* value);
  virtual int getAttribute(SMValueHandle* value, unsigned int attr);
  virtual int getAttribute(SMValueHandle* value, unsigned int attr, const TIMESTAMP& cts);
  virtual int getAttribute(SMValueHandle* value, unsigned int attr, unsigned long size,
                           const void* data);
  virtual int getAttribute(SMValueHandle* value, unsigned int attr, unsigned long size,
                           const void* data, unsigned int selector);
  virtual int nextAttribute(SMValueHandle* value);
  virtual int insertAttributeValue(unsigned int attr, unsigned int flags, const TIMESTAMP* cts,
                                   unsigned long size, const void* data, SMValueHandle* value);
  virtual int setAttributeDTS(unsigned int attr, TIMESTAMP* ts);
  virtual TIMESTAMP getAttributeDTS(unsigned int attr);
  virtual int firstAttributeDTS(unsigned int* attr, TIMESTAMP* ts);
  virtual int nextAttributeDTS(unsigned int* attr, TIMESTAMP* ts);
  virtual int getAncestorIDs(unsigned long* count, unsigned int* ids);
  virtual int setAncestorIDs(unsigned long count, unsigned int* ids);
  virtual int firstReferenceToMe(unsigned int* id, bool distinct, SMValueHandle* value);
  virtual int nextReferenceToMe(unsigned int* id, bool distinct, SMValueHandle* value);
  virtual int firstValueReferencingMeFromEntry(unsigned int from, SMValueHandle* value);
  virtual int nextValueReferencingMeFromEntry(unsigned int from, SMValueHandle* value);
  virtual int getPrevSibling();
  virtual int getNextSibling();
};

using SMValueCompareCallBack = CIAValueCompareCallback;

class SMValueHandle : public SMHandleRecord {
 public:
  SMValueHandle();
  SMValueHandle(const SMValueHandle& src);
  SMValueHandle& operator=(const SMValueHandle& src);
  virtual ~SMValueHandle();

  virtual int unuse();
  virtual unsigned int flags();
  virtual int flags(unsigned int flags);
  virtual unsigned long size();
  virtual TIMESTAMP cts();
  virtual TIMESTAMP mts();
  virtual int mts(const TIMESTAMP& ts);
  virtual unsigned int attrID();
  virtual unsigned int entryID();
  virtual int getData(unsigned long size, unsigned long* done, void* buffer);
  virtual int setData(unsigned long size, const void* data);
  virtual int purge();
  virtual int next();
  virtual int openStream(int mode, int a, int b, SMStreamHandle& s);
  virtual int createStream(int mode, int a, int b, SMStreamHandle& s);
  virtual int getStreamName(char* buffer, unsigned int size);
  virtual int extractEntryID(unsigned int* id);
  virtual int compare(unsigned int size, unsigned int a, void* data);
  virtual int compare(SMValueCompareCallBack cb, unsigned int a, unsigned int b, void* context);
  virtual TIMESTAMP greatestVTS();
  virtual int greatestVTS(TIMESTAMP* ts);
};
