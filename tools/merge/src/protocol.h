// Protocol requests of the merge engine that are not one phase's own: the
// read of one attribute's values (verb 3) and the console request to one
// server (verb 99).
//
// Thread-safety: the operation's worker only; one context per caller.
#pragma once

#include <cstdint>

namespace graftkit {

// Reads the values of one attribute of the context's entry into `buffer`
// (`size` bytes, at least 94; else -649 without a request). On 0: the
// iteration to send next (-1 when done), the syntax, the number of values,
// the first value's place and the bytes left after it. A reply that cannot
// be read, or that is not one attribute's values, is -635.
int DCReadValues(int32_t context, uint32_t* iteration, const uint16_t* attributeName,
                 unsigned long size, char* buffer, uint32_t* syntax, unsigned long* count,
                 unsigned long* bytesLeft, char** firstValue);

// A console request to the server a context is connected to.
class CMrgTree {
 public:
  CMrgTree() = default;
  explicit CMrgTree(int32_t context) : context_(context) {}
  ~CMrgTree();
  CMrgTree(const CMrgTree&) = delete;
  CMrgTree& operator=(const CMrgTree&) = delete;

  void context(int32_t context) { context_ = context; }
  // The request buffer, made at least `size` bytes; null when memory is short.
  char* getIOBuffer(uint32_t size);
  // Function and its two values, in a 128-byte buffer; 0 or -150.
  int formatConsoleRequest(uint32_t function, uint32_t a, uint32_t b);
  // Sent without a reply; the server's answer.
  int sendDDCRequest();

  const char* request() const { return buffer_; }
  uint32_t requestLength() const { return requestLength_; }

 private:
  int32_t context_ = -1;
  char* buffer_ = nullptr;
  uint32_t size_ = 0;
  uint32_t requestLength_ = 0;
  uint32_t replyLength_ = 0;
  uint32_t verb_ = 99;
};

}  // namespace graftkit
