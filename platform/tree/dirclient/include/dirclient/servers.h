// The simulated directory servers that the directory client talks to.
//
// Each server is one data directory with its own directory store, opened by
// the server process (or a test) and known by a 32-bit handle (never a
// pointer). The directory client reaches a server only by handle through the
// server table: a request is encoded into bytes, handed to the server's
// handler for its verb, and the reply comes back as bytes. One server is the
// local one: TKCConnectToReferral with no referral reaches it, its tree name
// is the local agent's, and DDSLoginAsServer logs in as its server object.
// Other servers are reached by one of their addresses, or by a full name
// whose tree they hold.
//
// Tests can switch a server off (every request then fails with
// TREE_ERR_UNREACHABLE and its connections are dropped) or make it refuse
// logins (TKCLogin gives TKC_ERR_FAILED_AUTHENTICATION even for the right
// password). All calls are thread-safe.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  TREE_ERR_UNREACHABLE = -625, /* the server is off, closed, or dropped the connection */
  TREE_SERVER_VERSION = 900    /* the directory version servers report */
};

typedef struct TreeServerConfig {
  const char* dataDir;          /* the server's data directory (required) */
  int create;                   /* non-zero: make the directory and its store when missing */
  /* Non-null: when the store holds no tree yet, seed the sample tree with this
     administrator password (the store keeps only a salted hash). */
  const char* seedAdminPassword;
  const char* seedUserPassword; /* null: the sample user gets no password */
  const char* treeName;         /* seeding only; null: the store's default */
  uint32_t passwordIterations;  /* seeding only; 0: the store's default */
  /* The typed full name of this server's object ("CN=srv.O=org.T=TREE");
     null: the holder of the master replica of the tree root's partition. */
  const char* serverName;
  uint32_t idBase;              /* first entry ID of a new store; 0: the store's default */
  /* The administrator who may still log in while the server's directory is
     closed (dotted name relative to the tree, "admin.org"); null: nobody. */
  const char* adminName;
} TreeServerConfig;

/* Opens (and with `create` makes) a server. *server gets its handle;
   *seeded (when not null) is set to 1 when the sample tree was seeded now.
   DS_ERR_BAD_ARGUMENT for a missing data directory; the store's code when it
   cannot be opened or seeded; DS_ERR_NO_SUCH_ENTRY when the store holds no
   tree and no seed password was given, or the server object is not found. */
int TreeServerOpen(const TreeServerConfig* config, int32_t* server, int* seeded);

/* Takes the server out of the table and closes its store once no request
   of it is running. Clears the local server when it was the local one. */
int TreeServerClose(int32_t server);

/* Makes the server the local one and gives the local agent its tree name.
   From now on the server and the local agent share the store of its data
   directory: it opens now, and closes and opens with the agent (a closed
   directory answers DS_ERR_DATABASE_CLOSED). A server that was local before
   gets its own connection again. DS_ERR_NO_SUCH_ENTRY for an unknown handle;
   the store's code when it cannot be opened. */
int TreeServerSetLocal(int32_t server);

/* The local server's handle, or -1 when there is none. */
int32_t TreeServerGetLocal(void);

/* Adds a network address under which the server can be reached (type and
   bytes, compared as the referral compares them). DS_ERR_ALREADY_EXISTS
   when another server has it. */
int TreeServerAddAddress(int32_t server, uint32_t type, uint32_t length, const void* data);

/* Test switches: online (1, the start) or off (0); refusing logins (1) or
   not (0, the start). */
int TreeServerSetOnline(int32_t server, int online);
int TreeServerSetRefuseLogins(int32_t server, int refuse);

/* The server object's entry ID (the identity of DDSLoginAsServer). */
int TreeServerGetEntryID(int32_t server, uint32_t* entryId);

#ifdef __cplusplus
}
#endif
