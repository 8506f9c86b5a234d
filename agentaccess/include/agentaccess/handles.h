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
// The *_Base classes are the abstract interfaces of the three families.
//
// Thread-safety: a handle belongs to the thread that made it and must not
// outlive the attach (attach.h). Copies get their own agent-side handle.
#pragma once
#include <cstdint>

#include "agentaccess/dib.h"
#include "tree/cia.h"

// SMEntryHandle_Base takes value handles by pointer before their class is defined further down, so
// the name has to be known here.
class SMValueHandle;
class SMStreamHandle;

// The handle record passed to the agent by address.
class SMHandleRecord {
 public:
  // Points into the handle object, so the address dies with the handle and must not be kept. The
  // agent can change the record through it, which is why a const handle gives out a const pointer
  // instead.
  CIAHandle* record() { return &rec_; }
  const CIAHandle* record() const { return &rec_; }
  uint32_t kind() const { return rec_.kind; }
  // 0 means that the agent holds nothing for this object, as in a freshly default-constructed one.
  // The number belongs to this object alone: copying it into another record would break the rule
  // that each copy has its own agent-side handle.
  uint64_t handle() const { return rec_.handle; }

 protected:
  // Set before the body of a derived constructor runs, so a new handle starts as a store handle
  // with nothing behind it. Entry and value handles take their kind word from DefaultKind instead,
  // which follows the tool's options; SetAccessOptions must therefore run before the first of them
  // is constructed.
  CIAHandle rec_{CIA_KIND_STORE, 0};
  // The kind word of a default-constructed entry or value handle.
  static uint32_t DefaultKind();
};

class SMPartitionHandle_Base : public SMSearchContext_Base {
 public:
  virtual ~SMPartitionHandle_Base() = default;
  virtual unsigned int id() = 0;
  // Throughout these interfaces a name without arguments reads the field and the same name with
  // one argument writes it and returns a status. The reading form has no room for an error, so a 0
  // from it does not prove that the record holds 0.
  virtual unsigned int rootID() = 0;
  virtual int rootID(unsigned int id) = 0;
  virtual unsigned int flags() = 0;
  virtual int flags(unsigned int flags) = 0;
  virtual unsigned int type() = 0;
  virtual int type(unsigned int type) = 0;
  virtual unsigned int state() = 0;
  virtual int state(unsigned int state) = 0;
  virtual TIMESTAMP lastTimeStampIssued() = 0;
  // The reference is not const, so unlike the setters of SMEntryHandle this needs a named
  // TIMESTAMP, may write to it, and rejects a temporary.
  virtual int lastTimeStampIssued(TIMESTAMP& ts) = 0;
  virtual int use(unsigned int id) = 0;
  virtual int unuse() = 0;
  virtual int purge() = 0;
  // The count comes back through the pointer and the return value is the status, so an empty
  // partition can be told from a failed call. partitionSize below returns its figure directly and
  // cannot make that difference.
  virtual int entryCount(unsigned int* count) = 0;
  virtual unsigned long long partitionSize() = 0;
  virtual int addToChangeCache(unsigned int entry) = 0;
  virtual int removeFromChangeCache(unsigned int entry) = 0;
  virtual int isInChangeCache(unsigned int entry) = 0;
  virtual int firstInChangeCache(unsigned int* entry) = 0;
  virtual int nextInChangeCache(unsigned int* entry) = 0;
  virtual int clearChangeCache() = 0;
  // entry comes first and size second, while the reading forms below take size first and entry
  // fourth. Swapping the two here still compiles, since both are integers that convert to each
  // other.
  virtual int addToChangeCache(unsigned int entry, unsigned long size, char* data, TIMESTAMP* ts) = 0;
  // size is the room behind data and used tells how much of it was filled, so a caller must reset
  // size to the full buffer for every step and not pass the previous used.
  virtual int firstInChangeCache(unsigned long size, char* data, unsigned long* used,
                                 unsigned int* entry, TIMESTAMP* ts) = 0;
  virtual int nextInChangeCache(unsigned long size, char* data, unsigned long* used,
                                unsigned int* entry, TIMESTAMP* ts) = 0;
  virtual int positionInChangeCache(unsigned long size, char* data, unsigned long* used,
                                    unsigned int* entry, TIMESTAMP* ts) = 0;
};

// The record is a second base after the interface with its virtual table, so the address of the
// object is not the address of the record: pass record() to the agent, not this. SMHandleRecord
// has no virtual destructor, so delete a handle through its own class or its interface.
class SMPartitionHandle : public SMPartitionHandle_Base, public SMHandleRecord {
 public:
  SMPartitionHandle();
  // A memberwise copy would leave two objects naming one agent-side handle. Declaring the copy
  // operations also suppresses the implicit moves, so std::move and the growth of a std::vector
  // copy handles, each copy getting its own agent-side handle.
  SMPartitionHandle(const SMPartitionHandle& src);
  SMPartitionHandle& operator=(const SMPartitionHandle& src);
  // Must run while the interface is still attached. A handle local to an operation should
  // therefore go out of scope before orqReleaseLock, and a static or global handle would outlive
  // the attach.
  ~SMPartitionHandle() override;

  int Search() override;
  unsigned int id() override;
  unsigned int rootID() override;
  int rootID(unsigned int id) override;
  unsigned int flags() override;
  int flags(unsigned int flags) override;
  unsigned int type() override;
  int type(unsigned int type) override;
  unsigned int state() override;
  int state(unsigned int state) override;
  TIMESTAMP lastTimeStampIssued() override;
  int lastTimeStampIssued(TIMESTAMP& ts) override;
  int use(unsigned int id) override;
  int unuse() override;
  int purge() override;
  int entryCount(unsigned int* count) override;
  unsigned long long partitionSize() override;
  int addToChangeCache(unsigned int entry) override;
  int removeFromChangeCache(unsigned int entry) override;
  int isInChangeCache(unsigned int entry) override;
  int firstInChangeCache(unsigned int* entry) override;
  int nextInChangeCache(unsigned int* entry) override;
  int clearChangeCache() override;
  int addToChangeCache(unsigned int entry, unsigned long size, char* data, TIMESTAMP* ts) override;
  int firstInChangeCache(unsigned long size, char* data, unsigned long* used,
                                 unsigned int* entry, TIMESTAMP* ts) override;
  int nextInChangeCache(unsigned long size, char* data, unsigned long* used,
                                unsigned int* entry, TIMESTAMP* ts) override;
  int positionInChangeCache(unsigned long size, char* data, unsigned long* used,
                                    unsigned int* entry, TIMESTAMP* ts) override;
};

// Relative names are read into a caller's buffer of `units` 16-bit units;
// kRDNUnits holds every relative name the directory accepts.
inline constexpr unsigned int kRDNUnits = 258;

class SMEntryHandle_Base : public SMSearchContext_Base {
 public:
  virtual ~SMEntryHandle_Base() = default;
  virtual int use(unsigned int id) = 0;
  // Finds an entry by its name under a parent, where the other two forms start from an ID. The
  // argument count selects the form, so use(id, nullptr) goes to the one with a creation stamp,
  // not to use(id).
  virtual int use(unsigned int parent, const unsigned short* rdn, const unsigned short* delims,
                  unsigned int flags) = 0;
  virtual int use(unsigned int id, const TIMESTAMP* cts) = 0;
  virtual int unuse() = 0;
  virtual int purge() = 0;
  virtual unsigned int id() = 0;
  virtual unsigned int partitionID() = 0;
  virtual int partitionID(unsigned int id) = 0;
  virtual TIMESTAMP cts() = 0;
  virtual int cts(const TIMESTAMP& ts) = 0;
  virtual TIMESTAMP mts() = 0;
  virtual int mts(const TIMESTAMP& ts) = 0;
  virtual unsigned int flags() = 0;
  virtual int flags(unsigned int flags) = 0;
  virtual unsigned int internalflags() = 0;
  virtual int internalflags(unsigned int flags) = 0;
  virtual unsigned int parentID() = 0;
  virtual int parentID(unsigned int id) = 0;
  virtual unsigned int classID() = 0;
  virtual int classID(unsigned int id) = 0;
  // units counts 16-bit units, not bytes: the default of 258 needs a buffer of 516 bytes. With a
  // smaller array the real length must be passed. Default arguments follow the static type of the
  // call, so the value here and the one in SMEntryHandle must stay equal.
  virtual int rdn(unsigned short* buffer, unsigned int units = kRDNUnits) = 0;
  virtual int setRDN(const unsigned short* rdn, const unsigned short* delims) = 0;
  virtual int AddAuxillaryClass(unsigned int classID) = 0;
  virtual int RemoveAuxillaryClass(unsigned int classID) = 0;
  virtual unsigned int subordinateCount() = 0;
  virtual int subordinateCount(unsigned int count) = 0;
  // Like child below, it takes no output handle: the move is made on this handle itself. To come
  // back to the current entry afterwards, copy the handle or note its id() before the call.
  virtual int sibling() = 0;
  virtual int child() = 0;
  // Here the new entry goes to a separate handle, child, and this handle stands for the parent, in
  // contrast to child() above, which moves the handle.
  virtual int insertChild(const unsigned short* rdn, const unsigned short* delims,
                          unsigned int classID, unsigned int flags, const TIMESTAMP* cts,
                          SMEntryHandle& child) = 0;
  // classID is an unsigned long here and in the next form but an unsigned int in insertChild and
  // classID(). On platforms with a 64-bit long it accepts values that classID() could not return.
  virtual int insertChildExt(const unsigned short* rdn, const unsigned short* delims,
                             unsigned long classID, unsigned int flags, const TIMESTAMP* cts,
                             SMEntryHandle& child, int a, int b) = 0;
  virtual int insertChildExt2(const unsigned short* rdn, const unsigned short* delims,
                              unsigned long classID, unsigned int flags, const TIMESTAMP* cts,
                              SMEntryHandle& child, int a, int b, SMEncryptionScheme scheme) = 0;
  virtual int getAttribute(SMValueHandle* value) = 0;
  virtual int getAttribute(SMValueHandle* value, unsigned int attr) = 0;
  // The stamp is a reference, so it cannot be left out by passing null; leave the argument away to
  // reach the form above.
  virtual int getAttribute(SMValueHandle* value, unsigned int attr, const TIMESTAMP& cts) = 0;
  // data is untyped, so size is the only information about its extent. The same holds for
  // insertAttributeValue and for setData of the value handle.
  virtual int getAttribute(SMValueHandle* value, unsigned int attr, unsigned long size,
                           const void* data) = 0;
  virtual int getAttribute(SMValueHandle* value, unsigned int attr, unsigned long size,
                           const void* data, unsigned int selector) = 0;
  virtual int nextAttribute(SMValueHandle* value) = 0;
  virtual int insertAttributeValue(unsigned int attr, unsigned int flags, const TIMESTAMP* cts,
                                   unsigned long size, const void* data, SMValueHandle* value) = 0;
  virtual int setAttributeDTS(unsigned int attr, TIMESTAMP* ts) = 0;
  // Returns the stamp by value and no status, so a failure cannot be told from the result alone,
  // whereas setAttributeDTS and the first and next forms return an int.
  virtual TIMESTAMP getAttributeDTS(unsigned int attr) = 0;
  virtual int firstAttributeDTS(unsigned int* attr, TIMESTAMP* ts) = 0;
  virtual int nextAttributeDTS(unsigned int* attr, TIMESTAMP* ts) = 0;
  virtual int getAncestorIDs(unsigned long* count, unsigned int* ids) = 0;
  virtual int setAncestorIDs(unsigned long count, unsigned int* ids) = 0;
  virtual int firstReferenceToMe(unsigned int* id, bool distinct, SMValueHandle* value) = 0;
  virtual int nextReferenceToMe(unsigned int* id, bool distinct, SMValueHandle* value) = 0;
  // Narrows the walk of firstReferenceToMe to the values of one referencing entry, from. Pass the
  // same from to the next form, or the two calls speak of different entries.
  virtual int firstValueReferencingMeFromEntry(unsigned int from, SMValueHandle* value) = 0;
  virtual int nextValueReferencingMeFromEntry(unsigned int from, SMValueHandle* value) = 0;
};

class SMEntryHandle : public SMEntryHandle_Base, public SMHandleRecord {
 public:
  // The kind word comes from DefaultKind, so with kAccessNameBaseHandles set the same declaration
  // gives a name-base handle instead of a store handle. A partition handle does not follow this
  // option.
  SMEntryHandle();
  SMEntryHandle(const SMEntryHandle& src);
  // Unlike the copy constructor, assignment can meet a target that already has an agent-side
  // handle of its own.
  SMEntryHandle& operator=(const SMEntryHandle& src);
  ~SMEntryHandle() override;

  int Search() override;
  int use(unsigned int id) override;
  int use(unsigned int parent, const unsigned short* rdn, const unsigned short* delims,
                  unsigned int flags) override;
  int use(unsigned int id, const TIMESTAMP* cts) override;
  int unuse() override;
  int purge() override;
  unsigned int id() override;
  unsigned int partitionID() override;
  int partitionID(unsigned int id) override;
  TIMESTAMP cts() override;
  int cts(const TIMESTAMP& ts) override;
  TIMESTAMP mts() override;
  int mts(const TIMESTAMP& ts) override;
  unsigned int flags() override;
  int flags(unsigned int flags) override;
  unsigned int internalflags() override;
  int internalflags(unsigned int flags) override;
  unsigned int parentID() override;
  int parentID(unsigned int id) override;
  unsigned int classID() override;
  int classID(unsigned int id) override;
  // The typed relative name, bounded by the buffer (-649 when it does not fit).
  int rdn(unsigned short* buffer, unsigned int units = kRDNUnits) override;
  int setRDN(const unsigned short* rdn, const unsigned short* delims) override;
  int AddAuxillaryClass(unsigned int classID) override;
  int RemoveAuxillaryClass(unsigned int classID) override;
  unsigned int subordinateCount() override;
  int subordinateCount(unsigned int count) override;
  int sibling() override;
  int child() override;
  int insertChild(const unsigned short* rdn, const unsigned short* delims,
                          unsigned int classID, unsigned int flags, const TIMESTAMP* cts,
                          SMEntryHandle& child) override;
  int insertChildExt(const unsigned short* rdn, const unsigned short* delims,
                             unsigned long classID, unsigned int flags, const TIMESTAMP* cts,
                             SMEntryHandle& child, int a, int b) override;
  int insertChildExt2(const unsigned short* rdn, const unsigned short* delims,
                              unsigned long classID, unsigned int flags, const TIMESTAMP* cts,
                              SMEntryHandle& child, int a, int b, SMEncryptionScheme scheme) override;
  int getAttribute(SMValueHandle* value) override;
  int getAttribute(SMValueHandle* value, unsigned int attr) override;
  int getAttribute(SMValueHandle* value, unsigned int attr, const TIMESTAMP& cts) override;
  int getAttribute(SMValueHandle* value, unsigned int attr, unsigned long size,
                           const void* data) override;
  int getAttribute(SMValueHandle* value, unsigned int attr, unsigned long size,
                           const void* data, unsigned int selector) override;
  int nextAttribute(SMValueHandle* value) override;
  int insertAttributeValue(unsigned int attr, unsigned int flags, const TIMESTAMP* cts,
                                   unsigned long size, const void* data, SMValueHandle* value) override;
  int setAttributeDTS(unsigned int attr, TIMESTAMP* ts) override;
  TIMESTAMP getAttributeDTS(unsigned int attr) override;
  int firstAttributeDTS(unsigned int* attr, TIMESTAMP* ts) override;
  int nextAttributeDTS(unsigned int* attr, TIMESTAMP* ts) override;
  int getAncestorIDs(unsigned long* count, unsigned int* ids) override;
  int setAncestorIDs(unsigned long count, unsigned int* ids) override;
  int firstReferenceToMe(unsigned int* id, bool distinct, SMValueHandle* value) override;
  int nextReferenceToMe(unsigned int* id, bool distinct, SMValueHandle* value) override;
  int firstValueReferencingMeFromEntry(unsigned int from, SMValueHandle* value) override;
  int nextValueReferencingMeFromEntry(unsigned int from, SMValueHandle* value) override;
  // This and getNextSibling are not part of SMEntryHandle_Base, so they need a variable of the
  // concrete class. They too take no output handle and act on this one.
  virtual int getPrevSibling();
  virtual int getNextSibling();
};

using SMValueCompareCallBack = CIAValueCompareCallback;

// Stands apart from the SMSearchContext_Base family, so it declares its own virtual destructor
// instead of inheriting one.
class SMValueHandle_Base {
 public:
  virtual ~SMValueHandle_Base() = default;
  virtual int unuse() = 0;
  virtual unsigned int flags() = 0;
  virtual int flags(unsigned int flags) = 0;
  virtual unsigned long size() = 0;
  // A value's creation stamp has no writing form, unlike mts below and unlike cts of an entry. It
  // can be given when the value is made, through insertAttributeValue.
  virtual TIMESTAMP cts() = 0;
  virtual TIMESTAMP mts() = 0;
  virtual int mts(const TIMESTAMP& ts) = 0;
  virtual unsigned int attrID() = 0;
  virtual unsigned int entryID() = 0;
  // Take the length from size() first to allocate the buffer, then check the returned status as
  // well as done: attach.h has a separate status, -731, for a value without data.
  virtual int getData(unsigned long size, unsigned long* done, void* buffer) = 0;
  virtual int setData(unsigned long size, const void* data) = 0;
  virtual int purge() = 0;
  // Moves this handle on, so whatever is needed from the current value must be read before the
  // call.
  virtual int next() = 0;
  virtual int openStream(int mode, int a, int b, SMStreamHandle& s) = 0;
  virtual int createStream(int mode, int a, int b, SMStreamHandle& s) = 0;
  virtual int getStreamName(char* buffer, unsigned int size) = 0;
  virtual int extractEntryID(unsigned int* id) = 0;
  virtual int compare(unsigned int size, unsigned int a, void* data) = 0;
  virtual int compare(SMValueCompareCallBack cb, unsigned int a, unsigned int b, void* context) = 0;
  virtual TIMESTAMP greatestVTS() = 0;
  virtual int greatestVTS(TIMESTAMP* ts) = 0;
};

class SMValueHandle : public SMValueHandle_Base, public SMHandleRecord {
 public:
  SMValueHandle();
  SMValueHandle(const SMValueHandle& src);
  SMValueHandle& operator=(const SMValueHandle& src);
  // Overrides the base's virtual destructor even without the word override. As with the other
  // handles, it must run before the thread detaches.
  virtual ~SMValueHandle();

  int unuse() override;
  unsigned int flags() override;
  int flags(unsigned int flags) override;
  unsigned long size() override;
  TIMESTAMP cts() override;
  TIMESTAMP mts() override;
  int mts(const TIMESTAMP& ts) override;
  unsigned int attrID() override;
  unsigned int entryID() override;
  int getData(unsigned long size, unsigned long* done, void* buffer) override;
  int setData(unsigned long size, const void* data) override;
  int purge() override;
  int next() override;
  int openStream(int mode, int a, int b, SMStreamHandle& s) override;
  int createStream(int mode, int a, int b, SMStreamHandle& s) override;
  int getStreamName(char* buffer, unsigned int size) override;
  int extractEntryID(unsigned int* id) override;
  int compare(unsigned int size, unsigned int a, void* data) override;
  int compare(SMValueCompareCallBack cb, unsigned int a, unsigned int b, void* context) override;
  TIMESTAMP greatestVTS() override;
  int greatestVTS(TIMESTAMP* ts) override;
};
