// The local server's referral: the network addresses under which the server
// can be reached.
//
// DDSGetLocalReferral delivers the referral in its wire layout, integers
// little-endian: a 32-bit address count; then, for each address in the order
// added, starting at the next 4-byte boundary counted from the start of the
// buffer (padding bytes are zero), a 32-bit address type, a 32-bit data
// length and the data bytes. An address is its type and its bytes: two
// addresses are equal when both are equal. URL addresses (type 13) hold a
// UTF-16 text with its terminator. All calls are thread-safe.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  DDS_ADDRESS_TYPE_URL = 13,
  DDS_ADDRESS_MAX_LENGTH = 4096 /* bytes of one address's data */
};

/* Copies the referral into buffer (size bytes). *needed (when not null)
   gets the referral's size in bytes. Returns 0, or DS_ERR_BUFFER_TOO_SMALL
   when size is less than that (buffer is left untouched). */
int DDSGetLocalReferral(uint32_t size, uint32_t* needed, void* buffer);

/* Appends an address. Returns 0; DS_ERR_ALREADY_EXISTS when an equal
   address is there; DS_ERR_BAD_ARGUMENT for null data, length 0 or a length
   above DDS_ADDRESS_MAX_LENGTH. */
int DDSAddReferralAddress(uint32_t type, uint32_t length, const void* data);

/* Removes the address equal to the one given. Returns 0, or
   DS_ERR_NO_SUCH_ENTRY when there is none (or the arguments are bad). */
int DDSRemoveReferralAddress(uint32_t type, uint32_t length, const void* data);

/* Server side: forgets every address. */
void TreeReferralReset(void);

#ifdef __cplusplus
}
#endif
