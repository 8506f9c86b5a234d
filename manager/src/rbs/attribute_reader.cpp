/*
 * Reads the values of one directory attribute into AttrValue entries, either typed names with
 * level and interval or plain texts. getAttributeValues resolves the object, authenticates the
 * connection and lets ReadAll fetch the values in batches through a fixed buffer. Pointers in a
 * batch are checked against that buffer before they are followed, and Keep applies the caller's
 * filter to each decoded value. A failure takes back the values added by the call.
 * isEntryContainer uses the same path to test one flag.
 */
#include "attribute_reader.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "../conn/conn_codes.h"
#include "tree/tkc.h"
#include "dn_forms.h"
#include "tvunistr.h"

namespace tvrbs {

namespace {

using tvconn::kBadContext;
using tvconn::kNoMemory;
using tvconn::kNoSuchAttribute;
using tvconn::kNoSuchObject;
using tvconn::kOk;
using tvconn::kReadFailed;

constexpr uint32_t kBatchBytes = 2048;

// A UTF-16 text that starts at `p` and ends with a 0 unit inside the buffer;
// false when it runs past the buffer's end.
bool TextInBuffer(const void* p, const unsigned char* begin, const unsigned char* end,
                  std::u16string& out) {
  const unsigned char* at = static_cast<const unsigned char*>(p);
  // Units are expected at even offsets from the buffer's start, so an odd one is refused like a
  // pointer outside the buffer.
  if (at < begin || at >= end || (at - begin) % 2 != 0) return false;
  out.clear();
  // Both bytes of a unit must lie before `end`; a single byte left over is not read, and the text
  // counts as unterminated.
  for (; at + 1 < end; at += 2) {
    char16_t unit;
    std::memcpy(&unit, at, 2);
    if (unit == 0) return true;
    out.push_back(unit);
  }
  return false;
}

// Without a filter everything is kept. An empty filter name matches all names, and level and
// interval are compared for typed values only, with kAnyNumber switching off either test.
bool Keep(const AttrValue& v, bool typed, const ValueFilter* filter, const std::u16string& tree) {
  if (filter == nullptr) return true;
  if (!filter->name.empty()) {
    if (typed && filter->firstComponent) {
      if (!SameName(FirstComponentValue(v.name), filter->name)) return false;
    } else if (typed) {
      std::u16string full;
      // A name that cannot be expanded to its full form is treated as not matching, not as an
      // error.
      if (!getFullUntypedDN(v.name, true, tree, full) || !SameName(full, filter->name)) return false;
    } else if (!SameName(v.name, filter->name)) {
      return false;
    }
  }
  if (typed && filter->level != kAnyNumber && filter->level != v.level) return false;
  if (typed && filter->interval != kAnyNumber && filter->interval != v.interval) return false;
  return true;
}

uint32_t ReadAll(int32_t context, const std::u16string& attribute, std::vector<AttrValue>& values,
                 bool typed, const ValueFilter* filter, const std::u16string& tree) {
  // uint64_t storage keeps the client's items aligned.
  std::vector<uint64_t> storage(kBatchBytes / sizeof(uint64_t));
  unsigned char* buffer = reinterpret_cast<unsigned char*>(storage.data());
  const unsigned char* end = buffer + kBatchBytes;
  // One request serves all rounds of the loop; reading goes on until the client answers with a
  // count of 0.
  TKCReadRequest request{reinterpret_cast<const uint16_t*>(attribute.c_str()), 0, 0};
  for (;;) {
    uint32_t count = 0;
    int rc = TKCReadToBuffer(context, &request, TKC_READ_VALUES, kBatchBytes, kBatchBytes, buffer,
                             &count);
    if (rc == TKC_ERR_NO_SUCH_ATTRIBUTE) return kNoSuchAttribute;
    if (rc != 0) return kReadFailed;
    if (count == 0) return kOk;
    // Bounds the count before the loop indexes the items, so the item array cannot reach past the
    // 2048 bytes.
    if (count > kBatchBytes / sizeof(TKCReadItem)) return kReadFailed;
    const TKCReadItem* items = reinterpret_cast<const TKCReadItem*>(buffer);
    for (uint32_t i = 0; i < count; ++i) {
      AttrValue v;
      if (typed) {
        // A value of the other kind is passed over without an error, so a mixed attribute gives
        // only the kind asked for.
        if (items[i].syntax != TKC_SYNTAX_TYPED_NAME) continue;
        const unsigned char* at = static_cast<const unsigned char*>(items[i].value);
        // The whole structure must fit before it is copied out; its objectName is a further
        // pointer, which TextInBuffer checks separately.
        if (at < buffer || at + sizeof(TKCTYPEDNAME) > end) return kReadFailed;
        TKCTYPEDNAME tn;
        std::memcpy(&tn, at, sizeof tn);
        if (!TextInBuffer(tn.objectName, buffer, end, v.name)) return kReadFailed;
        v.level = tn.level;
        v.interval = tn.interval;
      } else {
        if (items[i].syntax == TKC_SYNTAX_TYPED_NAME) continue;
        if (!TextInBuffer(items[i].value, buffer, end, v.name)) return kReadFailed;
      }
      if (Keep(v, typed, filter, tree)) values.push_back(std::move(v));
    }
  }
}

}  // namespace

uint32_t getAttributeValues(int32_t context, const std::u16string& object,
                            const std::u16string& attribute, std::vector<AttrValue>& values,
                            bool typed, const ValueFilter* filter, const std::u16string& tree) {
  // New values are appended, so the count on entry marks where this call's values begin.
  const size_t before = values.size();
  uint32_t rc;
  try {
    if (context == TKC_NO_CONTEXT) {
      rc = kBadContext;
    } else if (TKCResolveName(context, TKC_RESOLVE_READ,
                              reinterpret_cast<const uint16_t*>(object.c_str())) != 0) {
      rc = kNoSuchObject;
    } else if (TKCAuthenticateConnection(context) != 0) {
      rc = kBadContext;
    } else {
      rc = ReadAll(context, attribute, values, typed, filter, tree);
    }
  } catch (const std::bad_alloc&) {
    rc = kNoMemory;
  }
  // Drops values from batches read before the failure and leaves the caller's earlier entries
  // alone.
  if (rc != kOk) values.resize(before);
  return rc;
}

// Only the first value counts. With flags of 6 the bit 0x4 is set and the entry is a container;
// with 3 it is not. False alone does not tell a failure from a plain entry, so *code must be
// looked at too; an attribute without values gives false with kOk.
bool isEntryContainer(int32_t context, const std::u16string& object, uint32_t* code) {
  constexpr int kContainerFlag = 0x4;
  std::vector<AttrValue> values;
  *code = getAttributeValues(context, object, u"entryFlags", values, false, nullptr, u"");
  if (*code != kOk || values.empty()) return false;
  int flags = 0;
  int parsed = unistrtoint(reinterpret_cast<const unsigned short*>(values.front().name.c_str()),
                           &flags);
  *code = static_cast<uint32_t>(parsed);
  return parsed == 0 && (flags & kContainerFlag) != 0;
}

}  // namespace tvrbs
