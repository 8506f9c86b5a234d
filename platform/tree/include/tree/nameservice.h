// The name service: a server's network addresses by its host name (the
// value of the server object's relative name, "C" for "CN=C").
//
// The answer for a host name is the one set for it (NCSetNameServiceAnswer,
// by a test), else the source's (NCSetNameServiceSource: the simulated
// servers' table, installed when a server opens, answers with the address
// of the server's name-service knob when set, else with the server's
// addresses as they are at that moment, so the service follows a changed
// address), else none. Set answers match host names ignoring ASCII
// case. All calls are thread-safe.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One address of an answer: 32 bytes, the length in the third 8-byte word
   and the data's address in the fourth. */
typedef struct NCAddress {
  uint32_t type;      /* address type, as in a referral (9 TCP, 0 QTX, ...) */
  uint32_t reserved;  /* 0 */
  uint64_t reserved2; /* 0 */
  uint64_t length;    /* bytes of data */
  const void* data;
} NCAddress;

enum {
  NC_LOOKUP_HOST = 1,          /* the one kind of look-up: addresses by host name */
  NC_HOST_NAME_MAX = 254,      /* characters of a host name */
  NC_ANSWER_MAX_ADDRESSES = 20 /* the most addresses an answer may hold */
};

/* Looks up `name` (kind NC_LOOKUP_HOST): *count gets the number of
   addresses and `addresses` (room for size / sizeof(NCAddress) of them) the
   addresses, in the order of the answer's referral. The data they point to
   belongs to the calling thread and lasts until its next look-up.
   DS_ERR_NO_SUCH_ENTRY when the name has no answer or the answer holds no
   address; DS_ERR_BUFFER_TOO_SMALL when the addresses do not fit (*count
   then gives how many there are; nothing is written to `addresses`);
   DS_ERR_BAD_ARGUMENT for another kind, a null or empty name or one longer
   than NC_HOST_NAME_MAX, or null out arguments. */
int NCGetNameServiceAddresses(uint32_t kind, const char* name, uint32_t size, NCAddress* addresses,
                              uint32_t* count);

/* The source of answers for names without a set answer: copies the
   referral (tree/wire.h layout) of the server whose host name is `name`
   into buffer (size bytes); *needed gets its size. Returns 0,
   DS_ERR_BUFFER_TOO_SMALL (asked again with the size needed) or
   DS_ERR_NO_SUCH_ENTRY. Called without any lock of the service held. */
typedef int (*NCNameServiceSource)(const char* name, uint32_t size, void* buffer, uint32_t* needed);

/* Installs the source (null: none). */
void NCSetNameServiceSource(NCNameServiceSource source);

/* Sets the answer for `name` to the addresses of `referral` (size bytes,
   checked as WGetReferral checks a reply, and copied); a referral without
   an address makes the service not know the name. A null referral takes the
   set answer back, so the source answers again. DS_ERR_BAD_ARGUMENT for a
   bad name; DS_ERR_INVALID for a malformed referral, trailing bytes after
   it, or more than NC_ANSWER_MAX_ADDRESSES addresses; DS_ERR_NO_MEMORY. */
int NCSetNameServiceAnswer(const char* name, const void* referral, uint32_t size);

/* Takes back every set answer (the source stays). */
void NCClearNameServiceAnswers(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(NCAddress) == 32, "an answer's address is 32 bytes");
static_assert(offsetof(NCAddress, length) == 16, "the length is the third 8-byte word");
static_assert(offsetof(NCAddress, data) == 24, "the data's address is the fourth 8-byte word");
#endif
