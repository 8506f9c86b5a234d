// The server's connection table: which directory identity is logged in on
// which client connection.
//
// The HTTP stack binds an identity (the entry ID of the user, with the
// user's name) to a connection number when the client authenticates, and
// clears it when the connection ends; the toolbox reads it back. Connection
// numbers are those of the HTTP stack (non-negative). All calls are
// thread-safe.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  CONNTBL_NAME_MAX = 256 /* UTF-16 units of a name, terminator included */
};

/* The identity of the server administrator who logged in while the
   directory is offline. */
#define CONNTBL_IDENTITY_SERVER_ADMIN 0x1000000ULL

/* Gives the identity bound to the connection and, when name is not null,
   its name as UTF-16 text with a terminator in nameSize units; *nameLength
   (when not null) gets the name's length in units, terminator excluded.
   Returns 0; DS_ERR_NO_SUCH_ENTRY when no identity is bound (nothing is
   written); DS_ERR_BUFFER_TOO_SMALL when the name does not fit (only
   *nameLength is written). */
int ConnTblGetConnIdentity(int32_t connection, uint64_t* identity, uint16_t* name, uint32_t nameSize,
                           uint32_t* nameLength);

/* Binds identity and name (null: empty) to the connection, replacing what
   was bound. Returns 0, or DS_ERR_BAD_ARGUMENT for a negative connection or
   a name of CONNTBL_NAME_MAX units or more. */
int ConnTblSetConnIdentity(int32_t connection, uint64_t identity, const uint16_t* name);

/* Unbinds the connection. Returns 0, or DS_ERR_NO_SUCH_ENTRY. */
int ConnTblClearConnIdentity(int32_t connection);

/* Who is on the connection, for the log line of a refusal: writes
   `user "<name>" from <address>` into text (cut to size bytes, terminator
   included): the name bound to it ("" when none; units outside printable
   ASCII, and '"', as '?', so nothing a client chose starts a line of its
   own) and the client's address as the process's HTTP stack saw it ("an
   unknown address" when none is loaded or it does not know the number). */
void ConnTblDescribeConn(int32_t connection, char* text, size_t size);

/* The same for a login the connection's client tried: `user "<name>" from
   <address>` with the name as the client sent it (UTF-8 or local text, cut
   to 256 bytes; bytes outside printable ASCII, and '"', as '?'), never its
   password, for the log line of a refused login. */
void ConnTblDescribeLogin(int32_t connection, const char* name, char* text, size_t size);

#ifdef __cplusplus
}
#endif
