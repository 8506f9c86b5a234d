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
// operation needs first. The *_Base classes are the abstract interfaces.
//
// Thread-safety: a handle belongs to its thread.
#pragma once
#include <cstdint>

#include "agentaccess/handles.h"

using SMPredicateCallBack = CIAPredicateCallback;
using SMValidationCallBack = CIAValidationCallback;
using SMItemCompareCallBack = CIAItemCompareCallback;
using SMSortCallBack = CIASortCallback;
using SMEntryPredQueryType = int32_t;
using SMEntryPredicateCallBack = int (*)(void* context, unsigned int* id, SMEntryPredQueryType q);

// SMIteratorHandle_Base names this class in setQuery and in one positionTo overload, yet the class
// itself can be defined only after its base. A reference parameter needs no complete type, so the
// bare declaration is enough.
class SMIteratorHandle;

// Each operation returns an int code, so a count, a state or a position comes back through a
// pointer argument and is worth reading only after the code has been checked.
class SMIteratorHandle_Base : public SMSearchContext_Base {
 public:
  virtual ~SMIteratorHandle_Base() = default;
  // A query is put together by separate calls for attributes, operators and values, and each is
  // forwarded as it is made, so the order of the calls is the order in which the agent receives
  // the operands.
  virtual int addAttrID(unsigned int attr, SYS_IDS sys, unsigned int a, unsigned int b) = 0;
  virtual int addOperator(SMOpTypes op) = 0;
  // The data is untyped: syntax and size are all that describes the bytes, so both must match what
  // data really points to.
  virtual int addValue(unsigned int syntax, void* data, int size) = 0;
  virtual int addPredicate(SMPredicateCallBack cb, void* context) = 0;
  virtual int setDuplicatesMode(bool on) = 0;
  virtual int clear() = 0;
  virtual int setValidationCallback(SMValidationCallBack cb, void* context) = 0;
  virtual int setProgressCallBack(SMStatusCallBack cb, void* context) = 0;
  virtual int getState(int* state) = 0;
  virtual int setSubtreeRoot(unsigned int id) = 0;
  virtual int setScope(SmiQueryScope scope, unsigned int a, unsigned int b) = 0;
  virtual int setIndex(unsigned int index) = 0;
  virtual int setOrderIndex(unsigned int* a, unsigned int* b) = 0;
  virtual int getIndex(unsigned int* a, unsigned int* b) = 0;
  // The entry handle belongs to the caller and one handle can serve a whole walk. Each step moves
  // it to another hit, so whatever is needed from the earlier hit has to be read before the next
  // call.
  virtual int first(SMEntryHandle* entry, int a) = 0;
  virtual int last(SMEntryHandle* entry, int a) = 0;
  virtual int next(SMEntryHandle* entry, int a, unsigned int* b) = 0;
  virtual int prev(SMEntryHandle* entry, int a, unsigned int* b) = 0;
  virtual int current(SMEntryHandle* entry) = 0;
  virtual int getCount(int a, int b, int* count) = 0;
  virtual int setQuery(SMIteratorHandle& other) = 0;
  // The three positionTo overloads differ only in their arguments. A derived class that declares
  // just one of them hides the other two from callers who use the derived type, so they should be
  // kept together.
  virtual int positionTo(int a, int b) = 0;
  virtual int positionTo(SMIteratorHandle& other) = 0;
  virtual int positionTo(SMEntryHandle& entry) = 0;
  virtual int getPosition(int* position) = 0;
  // Absolute positions are unsigned long while getPosition gives an int, and isAbsPositionable and
  // isPositionable are separate questions: an answer for one kind of position says nothing about
  // the other.
  virtual int positionToAbs(unsigned long position, bool a, int b, unsigned long* c) = 0;
  virtual int getAbsPosition(unsigned long* position) = 0;
  virtual int isAbsPositionable(bool* out) = 0;
  virtual int getAbsCount(unsigned long* count) = 0;
  virtual int atPosition(int a, bool* out) = 0;
  virtual int isPositionable(bool* out) = 0;
  // The return value is the operation's code and the comparison goes to *order. Testing the return
  // value for less or greater would misread a failure as an ordering.
  virtual int compareEntries(SMEntryHandle& a, SMEntryHandle& b, int c, int* order, bool* d,
                             unsigned int* e) = 0;
  // The callback gets context back as its first argument, so the object behind it must stay alive
  // for as long as the iterator can still call the predicate.
  virtual int addEntryPredicate(SMEntryPredicateCallBack cb, void* context) = 0;
};

// The agent record comes from the second base, so the SMHandleRecord part does not start at the
// object's own address. Let the compiler convert pointers between the two; a detour through void*
// would give the wrong address.
class SMIteratorHandle : public SMIteratorHandle_Base, public SMHandleRecord {
 public:
  SMIteratorHandle();
  SMIteratorHandle(const SMIteratorHandle& src);  // the embedded entry handle is not copied
  SMIteratorHandle& operator=(const SMIteratorHandle& src);
  ~SMIteratorHandle() override;

  int Search() override;
  int addAttrID(unsigned int attr, SYS_IDS sys, unsigned int a, unsigned int b) override;
  int addOperator(SMOpTypes op) override;
  int addValue(unsigned int syntax, void* data, int size) override;
  int addPredicate(SMPredicateCallBack cb, void* context) override;
  int setDuplicatesMode(bool on) override;
  int clear() override;
  int setValidationCallback(SMValidationCallBack cb, void* context) override;
  int setProgressCallBack(SMStatusCallBack cb, void* context) override;
  int getState(int* state) override;
  int setSubtreeRoot(unsigned int id) override;
  int setScope(SmiQueryScope scope, unsigned int a, unsigned int b) override;
  int setIndex(unsigned int index) override;
  int setOrderIndex(unsigned int* a, unsigned int* b) override;
  int getIndex(unsigned int* a, unsigned int* b) override;
  int first(SMEntryHandle* entry, int a) override;
  int last(SMEntryHandle* entry, int a) override;
  int next(SMEntryHandle* entry, int a, unsigned int* b) override;
  int prev(SMEntryHandle* entry, int a, unsigned int* b) override;
  int current(SMEntryHandle* entry) override;
  int getCount(int a, int b, int* count) override;
  int setQuery(SMIteratorHandle& other) override;
  int positionTo(int a, int b) override;
  int positionTo(SMIteratorHandle& other) override;
  int positionTo(SMEntryHandle& entry) override;
  int getPosition(int* position) override;
  int positionToAbs(unsigned long position, bool a, int b, unsigned long* c) override;
  int getAbsPosition(unsigned long* position) override;
  int isAbsPositionable(bool* out) override;
  int getAbsCount(unsigned long* count) override;
  int atPosition(int a, bool* out) override;
  int isPositionable(bool* out) override;
  int compareEntries(SMEntryHandle& a, SMEntryHandle& b, int c, int* order, bool* d,
                             unsigned int* e) override;
  int addEntryPredicate(SMEntryPredicateCallBack cb, void* context) override;

  // Refers to the member itself, not to a copy, so the reference must not be kept beyond the life
  // of the iterator.
  SMEntryHandle& entry() { return entry_; }

 private:
  // As a member it is destroyed after the destructor's body but before the SMHandleRecord base, so
  // the iterator's record still exists while this handle goes.
  SMEntryHandle entry_;
};

// Items are plain bytes to this interface. Whoever adds them, reads them back or compares them has
// to agree on one layout.
class SMResultSet_Base {
 public:
  virtual ~SMResultSet_Base() = default;
  virtual int setup(char* name, SMItemCompareCallBack cb, void* context, unsigned long itemSize,
                    bool a, bool b) = 0;
  virtual int setSortCallback(SMSortCallBack cb, void* context) = 0;
  // Returns the count itself, so unlike the calls around it there is no separate code to check.
  virtual unsigned long getTotalItems() = 0;
  virtual int addItem(void* item, unsigned long size) = 0;
  virtual int sortItems(unsigned long* count) = 0;
  // The five item readers share this form: the caller's buffer, its size, and a pointer for the
  // length used. They differ only in which item they move to.
  virtual int currentItem(void* buffer, unsigned long size, unsigned long* used) = 0;
  virtual int nextItem(void* buffer, unsigned long size, unsigned long* used) = 0;
  virtual int prevItem(void* buffer, unsigned long size, unsigned long* used) = 0;
  virtual int firstItem(void* buffer, unsigned long size, unsigned long* used) = 0;
  virtual int lastItem(void* buffer, unsigned long size, unsigned long* used) = 0;
  // The two findItem forms are told apart by their argument count, four or six. Both take a
  // comparison callback of their own, so a search can compare by another rule than the one given
  // to setup.
  virtual int findItem(void* key, void* a, SMItemCompareCallBack cb, void* context) = 0;
  virtual int findItem(void* key, unsigned long size, void* buffer, unsigned long* used,
                       SMItemCompareCallBack cb, void* context) = 0;
};

class SMResultSetHandle : public SMResultSet_Base, public SMHandleRecord {
 public:
  SMResultSetHandle();
  // Because the copy operations and the destructor are declared, the compiler adds no move
  // operations: a std::move of a result set ends up in these copying ones.
  SMResultSetHandle(const SMResultSetHandle& src);
  SMResultSetHandle& operator=(const SMResultSetHandle& src);
  virtual ~SMResultSetHandle();

  int setup(char* name, SMItemCompareCallBack cb, void* context, unsigned long itemSize,
                    bool a, bool b) override;
  int setSortCallback(SMSortCallBack cb, void* context) override;
  unsigned long getTotalItems() override;
  int addItem(void* item, unsigned long size) override;
  int sortItems(unsigned long* count) override;
  int currentItem(void* buffer, unsigned long size, unsigned long* used) override;
  int nextItem(void* buffer, unsigned long size, unsigned long* used) override;
  int prevItem(void* buffer, unsigned long size, unsigned long* used) override;
  int firstItem(void* buffer, unsigned long size, unsigned long* used) override;
  int lastItem(void* buffer, unsigned long size, unsigned long* used) override;
  int findItem(void* key, void* a, SMItemCompareCallBack cb, void* context) override;
  int findItem(void* key, unsigned long size, void* buffer, unsigned long* used,
                       SMItemCompareCallBack cb, void* context) override;
};

class SMStreamHandle_Base {
 public:
  virtual ~SMStreamHandle_Base() = default;
  virtual SMStreamHandle& operator=(unsigned int number) = 0;
  // Neither explicit nor const: a handle used where a number is expected converts silently through
  // this virtual call, and a const handle cannot be converted at all.
  virtual operator unsigned int() = 0;
  virtual int validate(int a, int b) = 0;
  virtual int close() = 0;
  virtual int getSize(unsigned long long* size) = 0;
  // Reports the amount moved through done. write has no such argument, so its return code is the
  // only sign of how it went.
  virtual int read(unsigned long long offset, unsigned long size, void* buffer,
                   unsigned long* done) = 0;
  virtual int write(unsigned long long offset, unsigned long size, const void* data) = 0;
  virtual bool isOpen() = 0;
};

// Unlike the iterator and the result set it does not derive from SMHandleRecord but holds a stream
// record of its own type, reached through record().
class SMStreamHandle : public SMStreamHandle_Base {
 public:
  SMStreamHandle();
  SMStreamHandle(const SMStreamHandle& src);
  SMStreamHandle& operator=(const SMStreamHandle& src);
  virtual ~SMStreamHandle();

  SMStreamHandle& operator=(unsigned int number) override;
  operator unsigned int() override;
  int validate(int a, int b) override;
  int close() override;
  int getSize(unsigned long long* size) override;
  int read(unsigned long long offset, unsigned long size, void* buffer,
                   unsigned long* done) override;
  int write(unsigned long long offset, unsigned long size, const void* data) override;
  bool isOpen() override;

  // Gives the address of the handle's own record, so what is written through it changes this
  // handle directly. The pointer is good only while the handle lives, and the caller must not free
  // it.
  CIAStreamHandle* record() { return &rec_; }
  const CIAStreamHandle* record() const { return &rec_; }

 private:
  // The starting state for a constructor that does not set the record itself: the store kind with
  // all other fields zero.
  CIAStreamHandle rec_{CIA_KIND_STORE, 0, {0, 0, 0, 0}};
};
