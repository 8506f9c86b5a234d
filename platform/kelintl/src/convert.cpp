// Code-page conversions over iconv. Every conversion goes through UTF-32 in
// two steps, so that a malformed input (first step) and a character that the
// target cannot hold (second step) can be told apart: glibc reports both as
// EILSEQ. iconv descriptors carry state, so each thread keeps its own.
#include <iconv.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "charset.h"
#include "kelintl/kelintl.h"

namespace {

using kelintl::iconvName;
using kelintl::unitWidth;

const char* const kUtf32 = std::endian::native == std::endian::little ? "UTF-32LE" : "UTF-32BE";

// A few descriptors per thread; when it is full the oldest is closed.
class DescriptorCache {
 public:
  ~DescriptorCache() {
    for (auto& e : entries_) iconv_close(e.cd);
  }

  // A descriptor reset to its initial state, or (iconv_t)-1.
  iconv_t get(const std::string& from, const std::string& to) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].from == from && entries_[i].to == to) {
        iconv_t cd = entries_[i].cd;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        return cd;
      }
    }
    // Everything that allocates comes before the descriptor is opened, so a
    // failed allocation cannot lose it.
    Entry entry{from, to, nullptr};
    entries_.reserve(kMaxEntries);
    entry.cd = iconv_open(to.c_str(), from.c_str());
    if (entry.cd == reinterpret_cast<iconv_t>(-1)) return entry.cd;
    if (entries_.size() == kMaxEntries) {
      iconv_close(entries_.front().cd);
      entries_.erase(entries_.begin());
    }
    entries_.push_back(std::move(entry));
    return entries_.back().cd;
  }

 private:
  struct Entry {
    std::string from, to;
    iconv_t cd;
  };
  static constexpr size_t kMaxEntries = 16;
  std::vector<Entry> entries_;
};

thread_local DescriptorCache tCache;

bool badDescriptor(iconv_t cd) { return cd == reinterpret_cast<iconv_t>(-1); }

// Runs iconv over the whole input into a growing output. onError decides
// what an EILSEQ/EINVAL at the current input position becomes: it returns
// false to fail, or advances the input itself and returns true.
template <typename OnError>
int runIconv(iconv_t cd, const char* data, size_t length, size_t initial, std::string& out,
             bool flush, OnError onError) {
  auto* in = const_cast<char*>(data);
  size_t inLeft = length;
  size_t used = out.size();
  bool flushed = !flush;
  out.resize(used + initial + 16);
  for (;;) {
    if (inLeft == 0 && flushed) break;
    char* o = out.data() + used;
    size_t oLeft = out.size() - used;
    // With the input used up, one more call returns a stateful target to
    // its initial shift state.
    bool flushing = inLeft == 0;
    size_t r = flushing ? iconv(cd, nullptr, nullptr, &o, &oLeft)
                        : iconv(cd, &in, &inLeft, &o, &oLeft);
    int err = errno;
    used = out.size() - oLeft;
    if (r != static_cast<size_t>(-1)) {
      if (flushing) flushed = true;
      continue;
    }
    if (err == E2BIG) {
      out.resize(out.size() * 2 + 16);
      continue;
    }
    if (flushing || (err != EILSEQ && err != EINVAL)) return KI_ERR_ILLEGAL_INPUT;
    out.resize(used);
    int rc = onError(in, inLeft, out);
    if (rc != KI_SUCCESS) return rc;
    used = out.size();
    out.resize(used + inLeft + 16);
  }
  out.resize(used);
  return KI_SUCCESS;
}

// Step 1: input in `from` to UTF-32. A malformed unit becomes escapeChar, or
// fails when there is none.
int decode(iconv_t cd, const char* data, size_t length, size_t width, const char32_t* escapeChar,
           std::string& utf32) {
  return runIconv(cd, data, length, length * 4, utf32, false,
                  [&](char*& in, size_t& inLeft, std::string& out) {
                    if (!escapeChar) return KI_ERR_ILLEGAL_INPUT;
                    size_t skip = inLeft < width ? inLeft : width;
                    in += skip;
                    inLeft -= skip;
                    out.append(reinterpret_cast<const char*>(escapeChar), sizeof(char32_t));
                    return KI_SUCCESS;
                  });
}

// Step 2: UTF-32 to `to`. A character that the target cannot hold becomes
// noMap (bytes already in the target encoding), after the descriptor has
// returned to its initial shift state.
int encode(iconv_t cd, const std::string& utf32, const std::string& noMap, std::string& out) {
  return runIconv(cd, utf32.data(), utf32.size(), utf32.size() / 2, out, true,
                  [&](char*& in, size_t& inLeft, std::string& o) {
                    if (inLeft < sizeof(char32_t)) return KI_ERR_ILLEGAL_INPUT;
                    char reset[16];
                    char* r = reset;
                    size_t rLeft = sizeof reset;
                    iconv(cd, nullptr, nullptr, &r, &rLeft);
                    o.append(reset, sizeof reset - rLeft);
                    o += noMap;
                    in += sizeof(char32_t);
                    inLeft -= sizeof(char32_t);
                    return KI_SUCCESS;
                  });
}

// Length in bytes of a text that ends with a zero unit of `width` bytes.
size_t terminatedLength(const char* data, size_t width) {
  size_t n = 0;
  for (;;) {
    bool zero = true;
    for (size_t i = 0; i < width; ++i) zero = zero && data[n + i] == 0;
    if (zero) return n;
    n += width;
  }
}

std::string unitBytes(uint32_t value, size_t width) {
  std::string s;
  for (size_t i = 0; i < width; ++i) s += static_cast<char>((value >> (8 * i)) & 0xFF);
  return s;
}

struct Side {
  std::string iconv;  // iconv name
  size_t width;       // code unit and terminator width
};

Side sideOf(const char* charset) { return {iconvName(charset), unitWidth(charset)}; }

// The whole conversion: input text, its escape character (already as a
// code point, or null), the no-map bytes for the target, and the output
// written with the target's terminator under the capacity rule. On any
// failure the output, when it has room, holds an empty text.
int convertText(const Side& from, const Side& to, const char* input, const char32_t* escapeChar,
                const std::string& noMap, uint64_t capacityBytes, uint64_t* countBytes,
                char* output) {
  try {
    iconv_t dec = tCache.get(from.iconv, kUtf32);
    if (badDescriptor(dec)) return KI_ERR_UNKNOWN_CHARSET;
    std::string utf32;
    int rc = decode(dec, input, terminatedLength(input, from.width), from.width, escapeChar, utf32);
    if (rc != KI_SUCCESS) return rc;
    iconv_t enc = tCache.get(kUtf32, to.iconv);
    if (badDescriptor(enc)) return KI_ERR_UNKNOWN_CHARSET;
    std::string bytes;
    rc = encode(enc, utf32, noMap, bytes);
    if (rc != KI_SUCCESS) return rc;
    *countBytes = bytes.size();
    if (bytes.size() + to.width > capacityBytes) return KI_ERR_BUFFER_TOO_SMALL;
    std::memcpy(output, bytes.data(), bytes.size());
    std::memset(output + bytes.size(), 0, to.width);
    return KI_SUCCESS;
  } catch (const std::bad_alloc&) {
    return KI_ERR_NO_MEMORY;
  }
}

int convert(const Side& from, const Side& to, const char* input, const char32_t* escapeChar,
            const std::string& noMap, uint64_t capacityBytes, uint64_t* countBytes,
            char* output) {
  int rc = convertText(from, to, input, escapeChar, noMap, capacityBytes, countBytes, output);
  if (rc != KI_SUCCESS && capacityBytes >= to.width) std::memset(output, 0, to.width);
  return rc;
}

// The code point that a local escape byte stands for: KI_ERR_BAD_PARAMETER
// when the byte is not a whole character of that code page.
int localChar(const Side& side, char byte, char32_t& cp) {
  iconv_t cd = tCache.get(side.iconv, kUtf32);
  if (badDescriptor(cd)) return KI_ERR_UNKNOWN_CHARSET;
  std::string in = unitBytes(static_cast<unsigned char>(byte), side.width);
  std::string out;
  if (decode(cd, in.data(), in.size(), side.width, nullptr, out) != KI_SUCCESS ||
      out.size() != sizeof(char32_t)) {
    return KI_ERR_BAD_PARAMETER;
  }
  std::memcpy(&cp, out.data(), sizeof cp);
  return KI_SUCCESS;
}

// No-map bytes for a local target: the caller's byte in the target's unit
// width, or "?" in the target's own encoding.
int localNoMap(const Side& side, char noMap, std::string& bytes) {
  if (noMap != 0) {
    bytes = unitBytes(static_cast<unsigned char>(noMap), side.width);
    return KI_SUCCESS;
  }
  iconv_t cd = tCache.get(kUtf32, side.iconv);
  if (badDescriptor(cd)) return KI_ERR_UNKNOWN_CHARSET;
  const char32_t question = U'?';
  std::string utf32(reinterpret_cast<const char*>(&question), sizeof question);
  return encode(cd, utf32, "", bytes);
}

const Side kUcs2{"UCS-2LE", 2};
const Side kUtf8{"UTF-8", 1};
const std::string kUtf8Replacement = "\xEF\xBF\xBD";

std::string ucs2NoMap(KIUnit noMap) { return unitBytes(noMap ? noMap : 0xFFFD, 2); }

int finish(int rc, uint64_t* size, uint64_t bytes) {
  *size = (rc == KI_SUCCESS || rc == KI_ERR_BUFFER_TOO_SMALL) ? bytes : 0;
  return rc;
}

// A failure before the conversion started: the output, when it has room,
// holds an empty text and nothing counts as written.
int failEarly(int rc, uint64_t* count, void* output, uint64_t capacityBytes, size_t width) {
  if (output && capacityBytes >= width) std::memset(output, 0, width);
  *count = 0;
  return rc;
}

}  // namespace

extern "C" {

int KIMultiByteToUCS2(const char* charset, KIUnit noMap, char escape, const char* input,
                      uint64_t* units, KIUnit* output) {
  if (!charset || !input || !units || (!output && *units)) return KI_ERR_BAD_PARAMETER;
  uint64_t capacity = *units > UINT64_MAX / 2 ? UINT64_MAX : *units * 2;
  if (!kelintl::validCharsetName(charset)) {
    return failEarly(KI_ERR_UNKNOWN_CHARSET, units, output, capacity, 2);
  }
  Side from = sideOf(charset);
  char32_t esc = 0;
  int rc = escape != 0 ? localChar(from, escape, esc) : KI_SUCCESS;
  if (rc != KI_SUCCESS) return failEarly(rc, units, output, capacity, 2);
  uint64_t bytes = 0;
  rc = convert(from, kUcs2, input, escape ? &esc : nullptr, ucs2NoMap(noMap), capacity, &bytes,
                   reinterpret_cast<char*>(output));
  return finish(rc, units, bytes / 2);
}

int KIUCS2ToMultiByte(const char* charset, char noMap, KIUnit escape, const KIUnit* input,
                      uint64_t* size, char* output) {
  if (!charset || !input || !size || (!output && *size)) return KI_ERR_BAD_PARAMETER;
  if (!kelintl::validCharsetName(charset)) {
    return failEarly(KI_ERR_UNKNOWN_CHARSET, size, output, *size, 1);
  }
  Side to = sideOf(charset);
  if (escape >= 0xD800 && escape <= 0xDFFF) {
    return failEarly(KI_ERR_BAD_PARAMETER, size, output, *size, to.width);
  }
  std::string noMapBytes;
  int rc = localNoMap(to, noMap, noMapBytes);
  if (rc != KI_SUCCESS) return failEarly(rc, size, output, *size, to.width);
  char32_t esc = escape;
  uint64_t bytes = 0;
  rc = convert(kUcs2, to, reinterpret_cast<const char*>(input), escape ? &esc : nullptr,
               noMapBytes, *size, &bytes, output);
  return finish(rc, size, bytes);
}

int KIMultiByteToUTF8(const char* charset, char noMap, char escape, const char* input,
                      uint64_t* size, char* output) {
  if (!charset || !input || !size || (!output && *size)) return KI_ERR_BAD_PARAMETER;
  if (!kelintl::validCharsetName(charset)) {
    return failEarly(KI_ERR_UNKNOWN_CHARSET, size, output, *size, 1);
  }
  Side from = sideOf(charset);
  char32_t esc = 0;
  int rc = escape != 0 ? localChar(from, escape, esc) : KI_SUCCESS;
  if (rc != KI_SUCCESS) return failEarly(rc, size, output, *size, 1);
  std::string noMapBytes = noMap ? std::string(1, noMap) : kUtf8Replacement;
  uint64_t bytes = 0;
  rc = convert(from, kUtf8, input, escape ? &esc : nullptr, noMapBytes, *size, &bytes, output);
  return finish(rc, size, bytes);
}

int KIUTF8ToMultiByte(const char* charset, char noMap, char escape, const char* input,
                      uint64_t* size, char* output) {
  if (!charset || !input || !size || (!output && *size)) return KI_ERR_BAD_PARAMETER;
  if (!kelintl::validCharsetName(charset)) {
    return failEarly(KI_ERR_UNKNOWN_CHARSET, size, output, *size, 1);
  }
  Side to = sideOf(charset);
  // A UTF-8 escape must be a whole character by itself.
  if (static_cast<unsigned char>(escape) >= 0x80) {
    return failEarly(KI_ERR_BAD_PARAMETER, size, output, *size, to.width);
  }
  std::string noMapBytes;
  int rc = localNoMap(to, noMap, noMapBytes);
  if (rc != KI_SUCCESS) return failEarly(rc, size, output, *size, to.width);
  char32_t esc = static_cast<unsigned char>(escape);
  uint64_t bytes = 0;
  rc = convert(kUtf8, to, input, escape ? &esc : nullptr, noMapBytes, *size, &bytes, output);
  return finish(rc, size, bytes);
}

int KIUCS2ToUTF8(const KIUnit* input, uint64_t* size, char* output) {
  if (!input || !size || (!output && *size)) return KI_ERR_BAD_PARAMETER;
  uint64_t bytes = 0;
  int rc = convert(kUcs2, kUtf8, reinterpret_cast<const char*>(input), nullptr, kUtf8Replacement,
                   *size, &bytes, output);
  return finish(rc, size, bytes);
}

int KIUTF8ToUCS2(const char* input, uint64_t* units, KIUnit* output) {
  if (!input || !units || (!output && *units)) return KI_ERR_BAD_PARAMETER;
  uint64_t capacity = *units > UINT64_MAX / 2 ? UINT64_MAX : *units * 2;
  uint64_t bytes = 0;
  int rc = convert(kUtf8, kUcs2, input, nullptr, ucs2NoMap(0), capacity, &bytes,
                   reinterpret_cast<char*>(output));
  return finish(rc, units, bytes / 2);
}

int KIGetMaxCharBytes(const char* charset, int* maxBytes) {
  if (!charset || !maxBytes) return KI_ERR_BAD_PARAMETER;
  *maxBytes = 0;
  if (!kelintl::validCharsetName(charset)) return KI_ERR_UNKNOWN_CHARSET;
  try {
    if (badDescriptor(tCache.get(kUtf32, iconvName(charset)))) return KI_ERR_UNKNOWN_CHARSET;
  } catch (const std::bad_alloc&) {
    return KI_ERR_NO_MEMORY;
  }
  *maxBytes = kelintl::maxBytesPerUnit(charset);
  return KI_SUCCESS;
}

}  // extern "C"
