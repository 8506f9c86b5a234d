// Internal helpers shared by the library's functions: the request pattern to
// the language manager, reading results out of answers, and the String and
// Buffer result forms. The exported functions are function-try-blocks that
// answer TVMSG_E_NO_RESOURCES for an exception, so what they hold must be
// owned by objects (Block, PmxText, the wrappers) to be given back.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "kelobj/classes.h"
#include "kelobj/library.h"
#include "pmx/pmx.h"
#include "tulvanemsg/types.h"

namespace tvmsg {

inline constexpr int kClassEvent = 0x400e4;
inline constexpr int kClassElement = 0x40010;
inline constexpr int kClassBinary = 0x40001;

// True when the wrapper holds no object.
inline bool Empty(KelObject const& o) { return o == static_cast<KelBridgeToObject*>(nullptr); }

// A new event owned by the library's module tag; empty when none can be made.
KelEvent MakeEvent();

// One request to the language manager: the event and its parameters.
struct Request {
  KelEvent event;
  KelDOMElement params;
  KelDOMElement answer;  // after Send

  // Makes the event with the method "kastrin.glossar." + method and its
  // parameters element; TVMSG_E_NO_RESOURCES when either cannot be made.
  int Begin(const char* method);
  // The same for the whole action name, for the requests made on every reply
  // (a kept name: no text made per request).
  int Begin(const KelString& action);
  // Attaches the parameters, publishes, and returns the language manager's
  // code read from the answer.
  int Send();
  // Moves the answer's child `name` into *out (when present).
  void TakeBinary(const char* name, KelBinary* out);
  void TakeBinary(const KelString& name, KelBinary* out);
};

// A Pmx_malloc block under the library's tag, freed on scope exit.
class Block {
 public:
  explicit Block(size_t size);
  ~Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  char* get() const { return data_; }
  char* release() {
    char* d = data_;
    data_ = nullptr;
    return d;
  }

 private:
  char* data_;
};

// Owns a Pmx_malloc block (such as Utf8Of's) and frees it on scope exit.
struct PmxFree {
  void operator()(char* p) const { Pmx_free(p); }
};
using PmxText = std::unique_ptr<char, PmxFree>;

// The byte count of a binary: 0 for an empty wrapper or an unknown length.
int BinaryLength(KelBinary& bin);

// Applies the String convention: copies the binary's `count` bytes and a
// terminator of `term` zero bytes into buffer of capacity *length, or reports
// TVMSG_E_BUFFER_TOO_SMALL with *length = count.
int ToString(KelBinary& bin, int count, int term, int32_t* length, void* buffer);

// Fills a tVBBuffer with the binary's `count` bytes in a new block; length is
// set first, so it holds the count also when the block cannot be had.
int ToBuffer(KelBinary& bin, int count, tVBBuffer* out);

// The text of a KelString as UTF-8 in a new NUL-terminated block; null for an
// empty string wrapper or when memory runs out (see *failed).
char* Utf8Of(KelString const& s, size_t* size, bool* failed);

// A new closed binary holding `size` bytes; empty when none can be made.
KelBinary NewBinary(const char* bytes, size_t size);

// The text that stands for an error code without a text of its own.
KelBinary GenericErrorText(int code);
// utf8ToUnicodeString without its refusal of text UCS-2 cannot hold: for
// message texts, where a character shown as U+FFFD loses nothing a caller
// compares.
int Utf8ToUnicodeText(const char* text, int* length, unsigned short* buffer);

}  // namespace tvmsg
