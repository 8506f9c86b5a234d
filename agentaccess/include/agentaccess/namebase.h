// Name-base handles: the entry, value and partition handles with the
// name-base kind word, purging through the agent's name-base tables, walks
// over present children and present values, and (for values) a read buffer
// so that a caller can take a pointer to a value's data.
//
// NBValueH::data(n) returns at least min(n, value size) bytes of the value,
// read once per position: values of up to 32 bytes sit in the handle itself,
// larger ones in a heap buffer the handle owns. The pointer is valid until
// the handle moves (next, unuse, purge, assignment, setData, the entry
// handle's getAttribute and nextAttribute).
//
// Thread-safety: a handle belongs to its thread; the caller holds the agent
// lock (discipline.h).
#pragma once
#include <cstddef>
#include <cstdint>

#include "agentaccess/handles.h"

inline constexpr unsigned int kEntryPresent = 0x1;
inline constexpr unsigned int kValuePresent = 0x8;
inline constexpr unsigned int kValueFlagsMask = 0x9C300F;

class NBValueH;

class NBPartitionH : public SMPartitionHandle {
 public:
  NBPartitionH();
  ~NBPartitionH() override;
  // Takes over the other handle's position.
  NBPartitionH& operator=(const NBPartitionH& src);
};

class NBEntryH : public SMEntryHandle {
 public:
  NBEntryH();
  ~NBEntryH() override;
  // Takes over the other handle's position.
  NBEntryH& operator=(const NBEntryH& src);

  int use(unsigned int id) override;
  int use(unsigned int id, const TIMESTAMP* cts) override;
  using SMEntryHandle::use;
  int purge() override;
  int child() override;
  int child(unsigned int id);
  int presentChild(unsigned int id);
  int presentSibling();
  int getAttribute(NBValueH* value);
  int getAttribute(NBValueH* value, unsigned int attr);
  // The value of the attribute with that creation stamp; the value handle's
  // read buffer is dropped first.
  int getAttribute(NBValueH* value, unsigned int attr, const TIMESTAMP& cts);
  int nextAttribute(NBValueH* value);
  // The entry's creation stamp, kept in the handle until the next call.
  const TIMESTAMP* creationTime();
  using SMEntryHandle::getAttribute;
  using SMEntryHandle::nextAttribute;

 private:
  TIMESTAMP ts_{0, 0, 0};
};

class NBValueH : public SMValueHandle {
 public:
  NBValueH();
  NBValueH(const NBValueH& src);  // starts without a buffer
  NBValueH& operator=(const NBValueH& src);
  ~NBValueH() override;

  int unuse() override;
  unsigned int flags() override;
  int flags(unsigned int flags) override;  // keeps only the bits of kValueFlagsMask
  int setData(unsigned long size, const void* data) override;
  int purge() override;
  int next() override;

  void freeData();
  // The value's modification stamp, kept in the handle until the next call.
  const TIMESTAMP* timeStamp();
  // n = (unsigned long)-1: the whole value. Null when it cannot be read.
  const void* data(unsigned long n);
  const void* bufferData(unsigned long n);
  size_t bufferedSize() const { return buffered_; }

  // 0 and the ID when the value holds an entry ID, 1 when it holds none,
  // -150 when the value cannot be read.
  int nbExtractEntryID(unsigned int syntax, unsigned int* id);

  int findAttr(unsigned int entry);
  int findAttr(unsigned int entry, unsigned int attr);
  int nextAttr();
  int findPresentAttr(unsigned int entry);
  int findPresentAttr(unsigned int entry, unsigned int attr);
  int nextPresentAttr();
  int nextPresent();

 private:
  unsigned char inline_[32] = {0};
  unsigned char* data_ = nullptr;  // null, inline_ or a heap buffer
  TIMESTAMP ts_{0, 0, 0};
  size_t buffered_ = 0;
};
