// Field writers and readers of the directory protocol's wire encoding.
//
// Integers are 32-bit little-endian; a boolean is one byte; data is a 32-bit
// byte count followed by the bytes; a string is data holding UTF-16 units
// with their terminator; a time stamp is 32-bit seconds, 16-bit replica
// number and 16-bit event number; alignment pads to a 4-byte boundary
// counted from a base (the start of the request or reply) with zero bytes.
//
// Each call works at *cursor and moves it past what it wrote or read. The
// W... calls check against limit (one past the last usable byte): a writer
// that would pass it returns DS_ERR_BUFFER_TOO_SMALL, a reader
// DS_ERR_BAD_REPLY, and the cursor stays where it was. The WN... calls do
// not check: the caller has sized the buffer. A null limit given to WGetData
// means unchecked too. Pure functions, thread-safe.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct WTimeStamp {
  uint32_t seconds;
  uint16_t replicaNumber;
  uint16_t event;
} WTimeStamp;

int WPutInt32(char** cursor, const char* limit, uint32_t value);
int WGetInt32(const char** cursor, const char* limit, uint32_t* value);
void WNPutInt32(char** cursor, uint32_t value);
uint32_t WNGetInt32(const char** cursor);

int WPutBoolean(char** cursor, const char* limit, int value);
int WGetBoolean(const char** cursor, const char* limit, int* value);

int WPutAlign32(char** cursor, const char* limit, const char* base);
int WGetAlign32(const char** cursor, const char* limit, const char* base);
void WNGetAlign32(const char** cursor, const char* base);

/* *data points into the buffer; nothing is copied. */
int WPutData(char** cursor, const char* limit, uint32_t length, const void* data);
int WGetData(const char** cursor, const char* limit, uint32_t* length, const char** data);

/* Reads into text (capacity in units, terminator included); a string
   without its terminator, of an odd size, or too long for text gives
   DS_ERR_BAD_REPLY (too long: DS_ERR_BUFFER_TOO_SMALL). */
int WPutString(char** cursor, const char* limit, const uint16_t* text);
int WGetString(const char** cursor, const char* limit, uint32_t capacity, uint16_t* text);

int WPutTimeStamp(char** cursor, const char* limit, const WTimeStamp* stamp);
int WGetTimeStamp(const char** cursor, const char* limit, WTimeStamp* stamp);

/* URL address data (address type 13): the UTF-16 text with its
   terminator, length bytes in all. WGetURLAddress decodes the length bytes
   at the cursor into text (capacity in bytes); data that is not whole
   units, or holds no terminator, gives DS_ERR_BAD_REPLY; a text too long
   for the capacity gives DS_ERR_BUFFER_TOO_SMALL. WPutURLAddress writes
   DSunisize(text) bytes. */
int WGetURLAddress(const char** cursor, const char* limit, uint32_t length, uint32_t capacity,
                   uint16_t* text);
int WPutURLAddress(char** cursor, const char* limit, const uint16_t* text);

/* The size in bytes that WGetString needs for the string at the cursor
   (its units up to the first 0 unit, and that terminator); the cursor does
   not move. A string that WGetString would refuse as malformed gives
   DS_ERR_BAD_REPLY here too. */
int WGetStringSize(const char** cursor, const char* limit, uint32_t* size);

/* Referrals (a server's network addresses). Layout, byte offsets from the
   referral's first byte, integers little-endian: a 32-bit address count;
   then each address at the next offset that is a multiple of 4 (padding
   bytes zero): a 32-bit type, a 32-bit data length and the data. The
   referral ends with the last address's data (a copy may carry padding
   after it; it does not count). On the wire a referral is these bytes as
   they stand, alignment counted from the referral's first byte.

   SizeOfReferral: the referral's size in bytes (4 for no address, 0 for a
   null referral). It trusts the referral: give it only one that
   WGetReferral accepted or that the host built.

   WPutReferral writes the referral at the cursor (SizeOfReferral bytes,
   padding as zero bytes).

   WGetReferral checks the referral at the cursor against the limit: every
   address, its padding and its data must lie before the limit, and an
   address's data may not exceed REFERRAL_ADDRESS_MAX_LENGTH bytes
   (DS_ERR_BAD_REPLY otherwise, cursor unmoved). *referral then points at
   it in the buffer (nothing is copied), *size (when not null) gets its
   size, and the cursor moves past it. */
enum { REFERRAL_ADDRESS_MAX_LENGTH = 4096 };
uint32_t SizeOfReferral(const void* referral);
int WPutReferral(char** cursor, const char* limit, const void* referral);
int WGetReferral(const char** cursor, const char* limit, uint32_t* size, const char** referral);

/* Writes a string field in the string form of the directory client's
   context (tree/tkc.h), as a request to that context's server carries it:
   this client's contexts all carry UTF-16, so the field is WPutString's.
   DS_ERR_BAD_ARGUMENT for an unknown context or a null text; otherwise as
   WPutString. Provided by libtreecore (the directory client). */
int TKCWPutString(int32_t context, char** cursor, const char* limit, const uint16_t* text);

#ifdef __cplusplus
}
#endif
