// Result codes of the directory server host interface.
//
// Every call of libtreecore and libtreeutil returns a signed 32-bit code:
// 0 for success, a negative directory code otherwise. The values are the
// directory's own, so callers can pass them on unchanged.
#pragma once

enum {
  DS_OK = 0,
  DS_ERR_NO_MEMORY = -150,        /* allocation failed */
  DS_ERR_NO_SUCH_ENTRY = -601,    /* unknown name, handle, address or registration */
  DS_ERR_BAD_REPLY = -635,        /* data ends early or is malformed */
  DS_ERR_ALREADY_EXISTS = -614,   /* the item is already there */
  DS_ERR_INVALID = -641,          /* field, operation or value not valid */
  DS_ERR_BUFFER_TOO_SMALL = -649, /* the caller's buffer cannot hold the result */
  DS_ERR_DATABASE_CLOSED = -663,  /* the local database is not open */
  DS_ERR_BUSY = -654,             /* shutting down, still in use (a needed module), or no room for a password check now */
  DS_ERR_BAD_ARGUMENT = -702,     /* bad or missing argument */
  DS_ERR_IO = -786                /* a file of the data directory cannot be read or written */
};
