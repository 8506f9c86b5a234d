// Query iterators, result sets and streams of the agent's record database.
//
// SMIteratorHandle builds a query over entries (attribute, operator and value
// operands, callbacks, scope, index) and walks its hits into the caller's
// entry handle; value operands are handed to the agent as data, which binds
// them as parameters. SMResultSetHandle holds a sortable set of caller-defined
// items. SMStreamHandle reads and writes the data behind a stream value; it
// is filled by SMValueHandle::openStream or createStream.
//
// Like the handles of handles.h each holds its agent handle record and
// forwards every operation to one slot of its table, asserting the lock the
// operation needs first. Thread-safety: a handle belongs to its thread.
#pragma once
#include <cstdint>

#include "agentaccess/handles.h"

using SMPredicateCallBack = CIAPredicateCallback;
using SMValidationCallBack = CIAValidationCallback;
using SMItemCompareCallBack = CIAItemCompareCallback;
using SMSortCallBack = CIASortCallback;
using SMEntryPredQueryType = int32_t;
using SMEntryPredicateCallBack = int (*)(void* context, unsigned int* id, SMEntryPredQueryType q);

class SMIteratorHandle : public SMSearchContext_Base, public SMHandleRecord {
 public:
  SMIteratorHandle();
  SMIteratorHandle(const SMIteratorHandle& src);  // the embedded entry handle is not copied
  SMIteratorHandle& operator=(const SMIteratorHandle& src);
  ~SMIteratorHandle() override;

  int Search() override;
  virtual int addAttrID(unsigned int attr, SYS_IDS sys, unsigned int a, unsigned int b);
  virtual int addOperator(SMOpTypes op);
  virtual int addValue(unsigned int syntax, void* data, int size);
  virtual int addPredicate(SMPredicateCallBack cb, void* context);
  virtual int setDuplicatesMode(bool on);
  virtual int clear();
  virtual int setValidationCallback(SMValidationCallBack cb, void* context);
  virtual int setProgressCallBack(SMStatusCallBack cb, void* context);
  virtual int getState(int* state);
  virtual int setSubtreeRoot(unsigned int id);
  virtual int setScope(SmiQueryScope scope, unsigned int a, unsigned int b);
  virtual int setIndex(unsigned int index);
  virtual int setOrderIndex(unsigned int* a, unsigned int* b);
  virtual int getIndex(unsigned int* a, unsigned int* b);
  virtual int first(SMEntryHandle* entry, int a);
  virtual int last(SMEntryHandle* entry, int a);
  virtual int next(SMEntryHandle* entry, int a, unsigned int* b);
  virtual int prev(SMEntryHandle* entry, int a, unsigned int* b);
  virtual int current(SMEntryHandle* entry);
  virtual int getCount(int a, int b, int* count);
  virtual int setQuery(SMIteratorHandle& other);
  virtual int positionTo(int a, int b);
  virtual int positionTo(SMIteratorHandle& other);
  virtual int positionTo(SMEntryHandle& entry);
  virtual int getPosition(int* position);
  virtual int positionToAbs(unsigned long position, bool a, int b, unsigned long* c);
  virtual int getAbsPosition(unsigned long* position);
  virtual int isAbsPositionable(bool* out);
  virtual int getAbsCount(unsigned long* count);
  virtual int atPosition(int a, bool* out);
  virtual int isPositionable(bool* out);
  virtual int compareEntries(SMEntryHandle& a, SMEntryHandle& b, int c, int* order, bool* d,
                             unsigned int* e);
  virtual int addEntryPredicate(SMEntryPredicateCallBack cb, void* context);

  SMEntryHandle& entry() { return entry_; }

 private:
  SMEntryHandle entry_;
};

class SMResultSetHandle : public SMHandleRecord {
 public:
  SMResultSetHandle();
  SMResultSetHandle(const SMResultSetHandle& src);
  SMResultSetHandle& operator=(const SMResultSetHandle& src);
  virtual ~SMResultSetHandle();

  virtual int setup(char* name, SMItemCompareCallBack cb, void* context, unsigned long itemSize,
                    bool a, bool b);
  virtual int setSortCallback(SMSortCallBack cb, void* context);
  virtual unsigned long getTotalItems();
  virtual int addItem(void* item, unsigned long size);
  virtual int sortItems(unsigned long* count);
  virtual int currentItem(void* buffer, unsigned long size, unsigned long* used);
  virtual int nextItem(void* buffer, unsigned long size, unsigned long* used);
  virtual int prevItem(void* buffer, unsigned long size, unsigned long* used);
  virtual int firstItem(void* buffer, unsigned long size, unsigned long* used);
  virtual int lastItem(void* buffer, unsigned long size, unsigned long* used);
  virtual int findItem(void* key, void* a, SMItemCompareCallBack cb, void* context);
  virtual int findItem(void* key, unsigned long size, void* buffer, unsigned long* used,
                       SMItemCompareCallBack cb, void* context);
};

class SMStreamHandle {
 public:
  SMStreamHandle();
  SMStreamHandle(const SMStreamHandle& src);
  SMStreamHandle& operator=(const SMStreamHandle& src);
  virtual ~SMStreamHandle();

  virtual SMStreamHandle& operator=(unsigned int number);
  virtual operator unsigned int();
  virtual int validate(int a, int b);
  virtual int close();
  virtual int getSize(unsigned long long* size);
  virtual int read(unsigned long long offset, unsigned long size, void* buffer,
                   unsigned long* done);
  virtual int write(unsigned long long offset, unsigned long size, const void* data);
  virtual bool isOpen();

  CIAStreamHandle* record() { return &rec_; }
  const CIAStreamHandle* record() const { return &rec_; }

 private:
  CIAStreamHandle rec_{CIA_KIND_STORE, 0, {0, 0, 0, 0}};
};
