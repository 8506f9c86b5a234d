// Object identifiers in the form the directory stores them.
//
// The stored form is the identifier's ASN.1 encoding (tag 0x06, one length
// byte, the arcs in base 128) at the start of a field of DS_OID_SIZE bytes,
// the rest zero; an all-zero field is "no identifier". The text form is
// dotted decimal ("2.16.840.1.113719"). Pure functions, thread-safe.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { DS_OID_SIZE = 32 };

/* Encodes into encoded[DS_OID_SIZE]. Returns 0; DS_ERR_INVALID when the
   text is not dotted decimal with at least two arcs, a first arc of 0 to 2,
   a second arc below 40 under 0 or 1, and arcs below 2^32;
   DS_ERR_BUFFER_TOO_SMALL when the encoding needs more than DS_OID_SIZE. */
int DSEncodeASN1oid(const char* text, uint8_t* encoded);

/* Decodes encoded[DS_OID_SIZE] into text of capacity bytes (an all-zero
   field gives ""). Returns 0; DS_ERR_INVALID for a field that is not an
   encoding as above; DS_ERR_BUFFER_TOO_SMALL. */
int DSDecodeASN1oid(const uint8_t* encoded, char* text, uint32_t capacity);

#ifdef __cplusplus
}
#endif
