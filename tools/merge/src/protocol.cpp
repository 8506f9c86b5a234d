/*
 * Builds and sends two kinds of request to a directory server: a read of one attribute's values,
 * and a console request. The read is a single call in which the reply overwrites the request in
 * the caller's buffer. The console request lives in a heap buffer the object owns: formatting
 * fills it and records its length, and sending needs both, so format comes before send. Neither
 * path retries; the first failing code goes back to the caller.
 */
#include "protocol.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "tree/protocol.h"
#include "tree/tkc.h"
#include "tree/wire.h"

namespace graftkit {

namespace {

constexpr unsigned long kLeastReadBuffer = 94;
constexpr uint32_t kReadNamesAndValues = 1;
constexpr uint32_t kAttributeNameBytes = 66;
constexpr uint32_t kConsoleBytes = 128;
constexpr uint32_t kConsoleValueBytes = 8;

}  // namespace

int DCReadValues(int32_t context, uint32_t* iteration, const uint16_t* attributeName,
                 unsigned long size, char* buffer, uint32_t* syntax, unsigned long* count,
                 unsigned long* bytesLeft, char** firstValue) {
  if (size < kLeastReadBuffer) return DS_ERR_BUFFER_TOO_SMALL;
  uint32_t entry = 0;
  int st = TKCContextEntryID(context, &entry);
  if (st != 0) return st;
  char* cursor = buffer;
  const char* limit = buffer + size;
  // Each write runs only after the one before it succeeded, so st holds the first failure and a
  // request that does not fit is not sent.
  if ((st = WPutInt32(&cursor, limit, 0)) == 0 && (st = WPutInt32(&cursor, limit, *iteration)) == 0 &&
      (st = WPutInt32(&cursor, limit, entry)) == 0 &&
      (st = WPutInt32(&cursor, limit, kReadNamesAndValues)) == 0 &&
      (st = WPutBoolean(&cursor, limit, 0)) == 0 && (st = WPutAlign32(&cursor, limit, buffer)) == 0 &&
      (st = WPutInt32(&cursor, limit, 1)) == 0) {
    st = TKCWPutString(context, &cursor, limit, attributeName);
  }
  if (st != 0) return st;
  uint32_t replyLength = 0;
  st = TKCRequest(context, TREE_VERB_READ, static_cast<uint32_t>(cursor - buffer), buffer,
                  static_cast<uint32_t>(size), &replyLength, buffer);
  if (st != 0) return st;
  const char* in = buffer;
  const char* end = buffer + replyLength;
  uint32_t next = 0;
  uint32_t type = 0;
  uint32_t attributes = 0;
  uint32_t values = 0;
  uint16_t name[kAttributeNameBytes / 2];
  // The order is that of the reply, since each read moves the cursor; name is read just to step
  // over it. *syntax may already be written when a later field fails, while the other outputs are
  // set after the whole check.
  if (WGetInt32(&in, end, &next) != 0 || WGetInt32(&in, end, &type) != 0 ||
      WGetInt32(&in, end, &attributes) != 0 || type != kReadNamesAndValues || attributes != 1 ||
      WGetInt32(&in, end, syntax) != 0 || WGetString(&in, end, sizeof name, name) != 0 ||
      WGetAlign32(&in, end, buffer) != 0 || WGetInt32(&in, end, &values) != 0) {
    return DS_ERR_BAD_REPLY;
  }
  *iteration = next;
  *count = values;
  *firstValue = buffer + (in - buffer);
  *bytesLeft = static_cast<unsigned long>(end - in);
  return 0;
}

CMrgTree::~CMrgTree() { std::free(buffer_); }

// The result of realloc is held apart so that a failure leaves the old buffer owned and its size
// right. Growing can move the buffer, which makes pointers from an earlier call stale.
char* CMrgTree::getIOBuffer(uint32_t size) {
  if (size_ < size) {
    char* bigger = static_cast<char*>(std::realloc(buffer_, size));
    if (bigger == nullptr) return nullptr;
    buffer_ = bigger;
    size_ = size;
  }
  return buffer_;
}

int CMrgTree::formatConsoleRequest(uint32_t function, uint32_t a, uint32_t b) {
  char* cursor = getIOBuffer(kConsoleBytes);
  if (cursor == nullptr) return DS_ERR_NO_MEMORY;
  std::memset(buffer_, 0, size_);
  const char* limit = buffer_ + size_;
  // Six words make 24 bytes; the fourth is 8, the size of the two 32-bit values a and b that end
  // the request.
  for (uint32_t word : {0u, function, 0u, kConsoleValueBytes, a, b}) {
    if (int st = WPutInt32(&cursor, limit, word)) return st;
  }
  requestLength_ = static_cast<uint32_t>(cursor - buffer_);
  return 0;
}

int CMrgTree::sendDDCRequest() {
  if (buffer_ == nullptr || requestLength_ == 0) return DS_ERR_INVALID;
  replyLength_ = 0;
  return TKCRequest(context_, verb_, requestLength_, buffer_, 0, &replyLength_, nullptr);
}

}  // namespace graftkit
