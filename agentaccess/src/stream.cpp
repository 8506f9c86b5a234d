// SMStreamHandle: each operation is one call of the stream table.
#include "agentaccess/iterator.h"
#include "forward.h"

namespace {
using access_detail::Fwd;
using access_detail::kExclusive;
using access_detail::kShared;
using access_detail::StreamT;
}  // namespace
using T = CIAStreamTable;

// Turns stream operations into calls on the stream table, each given rec_. Validating, sizing and
// reading assert a shared lock and writing an exclusive one, so the caller must already hold it.
// Closing, copying and the number conversions assert nothing.
SMStreamHandle::SMStreamHandle() = default;
SMStreamHandle::SMStreamHandle(const SMStreamHandle& src) : SMStreamHandle_Base() {
  rec_.kind = src.rec_.kind;
  rec_.handle = 0;
  Fwd(StreamT(), &T::duplicate, &rec_, &src.rec_);
  // Cleared after duplicate, so the copy starts with zeros here whatever the table wrote.
  rec_.state[2] = 0;
  rec_.state[3] = 0;
}
SMStreamHandle& SMStreamHandle::operator=(const SMStreamHandle& src) {
  Fwd(StreamT(), &T::assign, &rec_, &src.rec_);
  return *this;
}
SMStreamHandle::~SMStreamHandle() { Fwd(StreamT(), &T::destroy, &rec_); }

// Assigning a plain number sets the number in the current record; it does not replace the handle
// as the other assignment does.
SMStreamHandle& SMStreamHandle::operator=(unsigned int number) {
  Fwd(StreamT(), &T::setNumber, &rec_, number);
  return *this;
}
SMStreamHandle::operator unsigned int() { return Fwd(StreamT(), &T::number, &rec_); }
int SMStreamHandle::validate(int a, int b) {
  AssertLock(kShared);
  return Fwd(StreamT(), &T::validate, &rec_, a, b);
}
int SMStreamHandle::close() { return Fwd(StreamT(), &T::close, &rec_); }
int SMStreamHandle::getSize(unsigned long long* size) {
  AssertLock(kShared);
  return Fwd(StreamT(), &T::getSize, &rec_, size);
}
int SMStreamHandle::read(unsigned long long offset, unsigned long size, void* buffer,
                         unsigned long* done) {
  AssertLock(kShared);
  return Fwd(StreamT(), &T::read, &rec_, offset, size, buffer, done);
}
int SMStreamHandle::write(unsigned long long offset, unsigned long size, const void* data) {
  AssertLock(kExclusive);
  return Fwd(StreamT(), &T::write, &rec_, offset, size, data);
}
bool SMStreamHandle::isOpen() {
  // The table is tested first so that a nonzero result from Fwd without a table cannot read as
  // open.
  return StreamT() && Fwd(StreamT(), &T::isOpen, &rec_) != 0;
}
