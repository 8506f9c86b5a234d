// Small helpers of the server address work that no path of the tool calls
// today: a server's name and referral through a context, the packed form of
// a hexadecimal address text, the padded tree name of a service look-up,
// the socket error as a directory code, and the name service's start and
// end, which need nothing here.
//
// Thread-safety: pure, apart from the directory-client call of
// GetServerNameAndReferral (one context per thread).
#pragma once

#include <cstddef>
#include <cstdint>

namespace mendkit {

// The connected server's full name (TKC_NAME_BYTES in `name`) and its
// referral in agent memory (DMFree), *size its bytes. The buffer grows by
// 4096 bytes while it is too small, up to 1 MiB (-649 past it).
int GetServerNameAndReferral(int32_t context, uint16_t* name, void** referral, uint32_t* size);

// A hexadecimal text of `count` characters (even, at least 4) turned into
// count/2 bytes at its own start: the bytes of its last 4 characters first,
// then the others in order. -702 for a bad count or a character that is no
// hexadecimal digit (the text is unchanged then).
int GetAddrInRequiredFormat(char* text, size_t count);

// The tree name upper-cased, padded with '_' to 32 characters and followed
// by '*', into `out` of `size` bytes (at least 34); -702 for a name longer
// than 32 characters or a buffer too small.
int PadTree(const char* tree, char* out, size_t size);

// The socket error as the negative code the directory uses.
int WinsockToDSError(int socketError);

int NSInit();
int NSAttach();
void NSExit();

}  // namespace mendkit
