/*
 * Converts address texts, tree names and socket errors into the forms the directory work uses, and
 * fetches a server's referral through a context. The functions share no state and can be called in
 * any order; failures come back as directory codes.
 */
#include "nshelpers.h"

#include <climits>
#include <cstring>
#include <vector>

#include "tool.h"
#include "tree/dsutil.h"
#include "tree/tkc.h"

namespace mendkit {

namespace {

constexpr uint32_t kReferralStep = 4096;
constexpr uint32_t kReferralCap = 1u << 20;
constexpr size_t kPaddedTreeChars = 32;
constexpr size_t kTailChars = 4;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int GetServerNameAndReferral(int32_t context, uint16_t* name, void** referral, uint32_t* size) {
  *referral = nullptr;
  *size = 0;
  for (uint32_t room = kReferralStep; room <= kReferralCap; room += kReferralStep) {
    // Each size tried gets a fresh buffer, and one that did not serve is freed before the next, so
    // the caller owns memory only when 0 is returned.
    void* buffer = DMAlloc(room);
    if (buffer == nullptr) return DS_ERR_NO_MEMORY;
    uint32_t length = 0;
    int st = TKCGetServerName(context, name, room, &length, buffer);
    if (st == 0) {
      *referral = buffer;
      *size = length;
      return 0;
    }
    DMFree(buffer);
    if (st != DS_ERR_BUFFER_TOO_SMALL) return st;
  }
  return DS_ERR_BUFFER_TOO_SMALL;
}

int GetAddrInRequiredFormat(char* text, size_t count) {
  if (text == nullptr || count < kTailChars || count % 2 != 0) return DS_ERR_BAD_ARGUMENT;
  std::vector<unsigned char> bytes;
  bytes.reserve(count / 2);
  auto put = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; i += 2) {
      const int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
      if (high < 0 || low < 0) return false;
      bytes.push_back(static_cast<unsigned char>(high << 4 | low));
    }
    return true;
  };
  // The bytes are decoded into a vector because the text is both source and target, which also
  // leaves it unchanged on failure. "0102030405AB" becomes 05 AB 01 02 03 04.
  if (!put(count - kTailChars, count) || !put(0, count - kTailChars)) return DS_ERR_BAD_ARGUMENT;
  std::memcpy(text, bytes.data(), bytes.size());
  return 0;
}

int PadTree(const char* tree, char* out, size_t size) {
  if (tree == nullptr || out == nullptr) return DS_ERR_BAD_ARGUMENT;
  const size_t length = std::strlen(tree);
  // The 34 bytes are 32 characters, the '*' and the terminating zero; an empty name is accepted
  // and gives 32 underscores.
  if (length > kPaddedTreeChars || size < kPaddedTreeChars + 2) return DS_ERR_BAD_ARGUMENT;
  for (size_t i = 0; i < kPaddedTreeChars; ++i) {
    const char c = i < length ? tree[i] : '_';
    out[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  out[kPaddedTreeChars] = '*';
  out[kPaddedTreeChars + 1] = '\0';
  return 0;
}

int WinsockToDSError(int socketError) {
  if (socketError == INT_MIN) return INT_MIN;
  // Only positive codes change sign: 10061 becomes -10061, while 0 and negative codes pass
  // through.
  return socketError > 0 ? -socketError : socketError;
}

int NSInit() { return 0; }
int NSAttach() { return 0; }
void NSExit() {}

}  // namespace mendkit
