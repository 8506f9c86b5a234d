// SMValueHandle: each operation is one call of the value table.
#include "agentaccess/handles.h"
#include "agentaccess/iterator.h"
#include "forward.h"

namespace {
using access_detail::Fwd;
using access_detail::ValueT;
}  // namespace
using T = CIAValueTable;

// The kind comes from DefaultKind() at the moment of construction, so whoever wants another
// default must set it before building the handle.
SMValueHandle::SMValueHandle() { rec_.kind = DefaultKind(); }
// The new record takes the source's kind and a zero handle before duplicate runs, so the table
// sees a target that holds nothing yet. The base parts are default-built, not copied.
SMValueHandle::SMValueHandle(const SMValueHandle& src) : SMValueHandle_Base(), SMHandleRecord() {
  rec_.kind = src.rec_.kind;
  rec_.handle = 0;
  Fwd(ValueT(), &T::duplicate, &rec_, &src.rec_);
}
// Both records go to the table as they are, with no test for self-assignment here and no copying
// of the kind beforehand.
SMValueHandle& SMValueHandle::operator=(const SMValueHandle& src) {
  Fwd(ValueT(), &T::assign, &rec_, &src.rec_);
  return *this;
}
// The position is given up first and the record freed second, since unuse still needs the record.
// The qualified call binds to this class's own unuse.
SMValueHandle::~SMValueHandle() {
  SMValueHandle::unuse();
  Fwd(ValueT(), &T::free, &rec_);
}

int SMValueHandle::unuse() { return Fwd(ValueT(), &T::unuse, &rec_); }
// READ and WRITE must contain the return statement, because the bodies that use them have none.
unsigned int SMValueHandle::flags() { READ(Fwd(ValueT(), &T::flags, &rec_)); }
int SMValueHandle::flags(unsigned int f) { return Fwd(ValueT(), &T::setFlags, &rec_, f); }
unsigned long SMValueHandle::size() { READ(Fwd(ValueT(), &T::size, &rec_)); }
TIMESTAMP SMValueHandle::cts() { READ(Fwd(ValueT(), &T::cts, &rec_)); }
TIMESTAMP SMValueHandle::mts() { READ(Fwd(ValueT(), &T::mts, &rec_)); }
int SMValueHandle::mts(const TIMESTAMP& ts) { WRITE(Fwd(ValueT(), &T::setMts, &rec_, &ts)); }
unsigned int SMValueHandle::attrID() { READ(Fwd(ValueT(), &T::attrID, &rec_)); }
unsigned int SMValueHandle::entryID() { READ(Fwd(ValueT(), &T::entryID, &rec_)); }
int SMValueHandle::getData(unsigned long size, unsigned long* done, void* buffer) {
  READ(Fwd(ValueT(), &T::getData, &rec_, size, done, buffer));
}
int SMValueHandle::setData(unsigned long size, const void* data) {
  WRITE(Fwd(ValueT(), &T::setData, &rec_, size, data));
}
int SMValueHandle::purge() { WRITE(Fwd(ValueT(), &T::purge, &rec_)); }
int SMValueHandle::next() { READ(Fwd(ValueT(), &T::next, &rec_)); }
int SMValueHandle::openStream(int mode, int a, int b, SMStreamHandle& s) {
  READ(Fwd(ValueT(), &T::openStream, &rec_, mode, a, b, s.record()));
}
// Creating goes through WRITE and opening through READ; in both, s.record() lets the table work on
// the caller's stream handle.
int SMValueHandle::createStream(int mode, int a, int b, SMStreamHandle& s) {
  WRITE(Fwd(ValueT(), &T::createStream, &rec_, mode, a, b, s.record()));
}
int SMValueHandle::getStreamName(char* buffer, unsigned int size) {
  READ(Fwd(ValueT(), &T::getStreamName, &rec_, buffer, size));
}
int SMValueHandle::extractEntryID(unsigned int* id) {
  READ(Fwd(ValueT(), &T::extractEntryID, &rec_, id));
}
int SMValueHandle::compare(unsigned int size, unsigned int a, void* data) {
  READ(Fwd(ValueT(), &T::compare, &rec_, size, a, data));
}
// This overload has its own table entry, compareWith, next to compare.
int SMValueHandle::compare(SMValueCompareCallBack cb, unsigned int a, unsigned int b,
                           void* context) {
  READ(Fwd(ValueT(), &T::compareWith, &rec_, cb, a, b, context));
}
TIMESTAMP SMValueHandle::greatestVTS() { READ(Fwd(ValueT(), &T::greatestVTS, &rec_)); }
// Returns a status apart from the stamp, which the overload above cannot do.
int SMValueHandle::greatestVTS(TIMESTAMP* ts) {
  READ(Fwd(ValueT(), &T::greatestVTSOut, &rec_, ts));
}
