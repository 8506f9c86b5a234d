// The toolbox's SOAP address in the local server's referral.
//
// For every URL address (type 13) of the referral that is an "http://" or
// "https://" URL with "/portal" in its path, the host adds the address made
// of that URL's scheme and authority followed by "/SOAP", the path the
// gateway serves. Removal takes away only addresses equal to those the host
// adds for the portal URLs of the referral, whoever else has put "/soap"
// into an address. All memory comes from resHandle.
//
// Thread-safety: called on the host's loading thread at start-up and
// shut-down; the referral calls themselves are thread-safe.
#pragma once
#include <stdint.h>

#include "tulvane/host.h"
#include "ubuf.h"

/* The path the gateway serves, as advertised. */
#define TULVANE_SOAP_PATH u"/SOAP"

#ifdef __cplusplus
extern "C" {
#endif

/* The referral in a new buffer from resHandle (the caller frees it with
   Pmx_free) and its size. 0, 0xEB4ED001 when memory runs out, or the
   server's code. */
TULVANE_API int GetLocalServerReferral(uint32_t* size, void** buffer);

/* True when the URL address data (length bytes) is an "http://" or
   "https://" URL whose path (after scheme://authority) holds pattern. When
   out is given, the URL's scheme and authority are appended to it. */
TULVANE_API bool _NTURLMightMatch(uint32_t length, const void* data, const uint16_t* pattern,
                                  ubuf_s* out);

/* Appends the SOAP path to url and adds the result to the referral; an
   address already there counts as added. 0 or a code. */
TULVANE_API int _TulvaneAddReferralAddress(ubuf_s* url);

TULVANE_API void _HttpAddTulvaneReferral(void);
TULVANE_API void _HttpRemoveTulvaneReferral(void);

#ifdef __cplusplus
}
#endif
