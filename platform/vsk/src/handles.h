// Session and context tables of libvsk2. Handles are counters handed out by
// the library; a number that is not in the table is refused, never used as
// an address. Thread-safe: one mutex guards both tables.
#pragma once
#include <cstdint>

namespace vsk {

enum class DigestKind { None, Sha1 };

struct ContextState {
  DigestKind digest = DigestKind::None;
};

uint64_t OpenSession();
bool CloseSession(uint64_t session);
// 0 when the session is unknown.
uint64_t CreateContext(uint64_t session);
bool DestroyContext(uint64_t session, uint64_t context);
// Copies the state out / in; false for an unknown session or context.
bool GetContext(uint64_t session, uint64_t context, ContextState* state);
bool SetContext(uint64_t session, uint64_t context, const ContextState& state);

bool SameOid(const unsigned char* der, const unsigned char* expected, unsigned expectedLength);

}  // namespace vsk
