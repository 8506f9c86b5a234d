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
// Logins are tree-wide: the servers of one tree share a secret (drawn when
// the first of them opens, kept for the process) under which a login's
// credential is an HMAC of the user's full name, so every server of the tree
// accepts it and no other does.
//
// Knobs for tests and the server process, each per server: off (every
// request fails with TREE_ERR_UNREACHABLE, its connections drop, and the
// other servers of its tree mark its "Status" down, then up when it is back),
// clock offset, time source and synchronisation flags, version, page size,
// database closed, refusing logins, the name service's answer for it, the
// tree it answers for, a status forced on the next requests of a verb,
// holding a verb's requests until released, and a log of the requests it
// received. The knobs are checked in one place before a request reaches its
// verb's handler. All calls are thread-safe; an unknown handle gives
// DS_ERR_NO_SUCH_ENTRY.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  TREE_ERR_UNREACHABLE = -625, /* the server is off, closed, or dropped the connection */
  /* Partition operations (add, change type, remove, split, abort): */
  TREE_ERR_REPLICA_EXISTS = -624,       /* the server holds a replica already */
  TREE_ERR_ILLEGAL_REPLICA_TYPE = -631, /* a type the operation cannot give, or not the master */
  TREE_ERR_NOT_PARTITION_ROOT = -647,   /* the entry roots no partition */
  TREE_ERR_CRUCIAL_REPLICA = -656,      /* the master cannot be removed or demoted alone */
  TREE_ERR_PARTITION_EXISTS = -679,     /* the entry roots a partition already */
  TREE_ERR_NOTHING_TO_ABORT = -735,     /* no operation of the partition is under way */
  TREE_SERVER_VERSION = 900,   /* the directory version a server starts with */
  TREE_SERVER_PAGE_SIZE = 1000 /* values or rows in one reply, at most, unless set lower */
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
  /* The server's administrator (dotted name relative to the tree,
     "admin.org"): he has every right on the server's entries, so he may
     send the verbs that change its partitions, its tree and its schema, and
     he may still log in while its directory is closed; null: nobody but
     the servers of the tree, acting as themselves. */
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

/* A toolbox login on the local server: a context with the toolbox flags,
   based at `base` (".TREE."), resolved to `user`, logged in with `password`
   and authenticated; the context and the user's entry ID. Nothing is kept
   when a step fails; its code. */
int TreeLoginContext(const uint16_t* base, const uint16_t* user, const char* password,
                     int32_t* context, uint32_t* entry);
/* The same for a client's login: `origin` names the client's connection
   for the password gate (tree/passwordchecks.h; 0: unknown, as above). */
int TreeLoginContextFrom(const uint16_t* base, const uint16_t* user, const char* password,
                         uint64_t origin, int32_t* context, uint32_t* entry);

/* The local server's handle, or -1 when there is none. */
int32_t TreeServerGetLocal(void);

/* The server (on or off) whose object has this name (UTF-8): a full name,
   types optional ("CN=C.O=Org.T=T0", "C.Org.T0"), or the object's own value
   alone ("C") when one server has it; the first in handle order wins.
   DS_ERR_NO_SUCH_ENTRY when none has it. */
int TreeServerFind(const char* name, int32_t* server);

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

/* Clock: the server's time is the process's time plus `seconds` (0 at the
   start); its pings and time answers report it. */
int TreeServerSetClockOffset(int32_t server, int32_t seconds);

/* Time source and synchronisation flags as the server's time answer reports
   them in one word: `source` (1..15) in bits 8 to 11, `syncFlags` in the
   other bits (0x2 and 0x4 both set: in sync). The start: source 5 (single),
   flags 0x6. */
int TreeServerSetTimeSync(int32_t server, uint32_t source, uint32_t syncFlags);

/* The server's time (its clock) and its time word (above). */
int TreeServerGetTime(int32_t server, uint32_t* seconds, uint32_t* timeWord);

/* The directory version the server reports, and its revision letter (0 none,
   n the n-th letter of the alphabet). Start: TREE_SERVER_VERSION, 0. */
int TreeServerSetVersion(int32_t server, uint32_t version, uint32_t letter);
int TreeServerGetVersion(int32_t server, uint32_t* version, uint32_t* letter);

/* At most `values` values or rows in one reply of the server (0: back to
   TREE_SERVER_PAGE_SIZE), so that callers see their iterations continue. */
int TreeServerSetPageSize(int32_t server, uint32_t values);

/* Closes (0) or opens (1) the server's database. A closed server answers
   pings without its tree name and DS_ERR_DATABASE_CLOSED to the verbs that
   need its store. For the local server this is the local directory's close
   and open (DDSCloseLocalAgent, DDSOpenLocalAgent), with their codes. */
int TreeServerSetDatabaseOpen(int32_t server, int open);

/* What the name service answers for the server: one address (type, bytes);
   length 0 forgets it. TreeServerGetNameServiceAddress copies it into
   `data` (size bytes; *length gets its length, also when
   DS_ERR_BUFFER_TOO_SMALL); DS_ERR_NO_SUCH_ENTRY when the name service knows
   no address of the server. */
int TreeServerSetNameServiceAddress(int32_t server, uint32_t type, uint32_t length,
                                    const void* data);
int TreeServerGetNameServiceAddress(int32_t server, uint32_t* type, uint32_t size,
                                    uint32_t* length, void* data);

/* The tree the server answers for: its pings and server information name
   `tree` (UTF-8: 1 to 32 characters, none of '.', '=', '\\' or a control
   character) as their tree, while its store, its names and its logins stay
   its own tree's; a closed database still names none. Null or empty: its
   own tree again. Kept through renames, joins and its database's close.
   DS_ERR_BAD_ARGUMENT for a name that is no tree name. */
int TreeServerSetReportedTree(int32_t server, const char* tree);

/* The knobs below take a protocol verb; TKCGetEntryInfo's request answers
   to those of verb 2 (TREE_VERB_READ_ENTRY_INFO), whose information it
   reads, and is logged as the client's own request. */
/* The next `count` requests of `verb` get the reply status `status` without
   reaching the handler (count 0 forgets it). Set again, it replaces the
   earlier setting for that verb. DS_ERR_BUFFER_TOO_SMALL to a protocol
   verb (TKCRequest) says the reply needs twice the room its caller gave.
   It may be set at any time, also while the server holds requests. */
int TreeServerAnswerNext(int32_t server, uint32_t verb, int32_t status, uint32_t count);

/* Holding: from TreeServerHoldVerb on, requests of `verb` wait in the server
   (before its lock, so other requests go on) until TreeServerReleaseVerb,
   which lets every waiting one go on and stops holding. TreeServerWaitHeld
   waits until at least `count` requests of the verb are waiting, at most
   `timeoutMs` milliseconds (DS_ERR_BUSY when they did not come); it counts
   only those held since the last release. TreeServerReleaseHeld lets the
   requests waiting now go on and keeps holding: the next request of the
   verb waits, with no moment in between where one passes (as a release
   followed by a hold would leave). A server closed or switched off releases
   what it holds; the requests then fail as any request to it would. */
int TreeServerHoldVerb(int32_t server, uint32_t verb);
int TreeServerWaitHeld(int32_t server, uint32_t verb, uint32_t count, uint32_t timeoutMs);
int TreeServerReleaseVerb(int32_t server, uint32_t verb);
int TreeServerReleaseHeld(int32_t server, uint32_t verb);

/* The log of requests the server received while on, oldest first: the verb,
   the connection the request came on (0 for a request outside a
   connection), the request's size in bytes (a protocol verb's fields as
   given to TKCRequest, without its frame) and the room for the reply its
   caller gave (TKCRequest's replyMax; 0xFFFFFFFF when it took no reply, 0
   for the client calls' own requests), so that a request sent again with a
   larger buffer shows. TreeServerGetLog copies up to `max` items from item
   `first` on; *count gets the number copied. The log keeps the last 4096
   items. */
typedef struct TreeServerLogItem {
  uint32_t verb;
  uint32_t connection;
  uint32_t size;
  uint32_t replyRoom;
} TreeServerLogItem;
int TreeServerGetLog(int32_t server, uint32_t first, uint32_t max, TreeServerLogItem* items,
                     uint32_t* count);
int TreeServerClearLog(int32_t server);

/* Synchronisation between the servers. A round: every server that is on
   sends each partition it holds data of (its own Replica value in the
   partition's ring is no subordinate reference) to every other server of that
   ring holding data, a partner being the server whose object has the full
   name of the ring value's server. A partner that is off or unknown gets a
   "Partition Status" of kind 1 with TREE_ERR_UNREACHABLE and its name on the
   sender, a closed one DS_ERR_DATABASE_CLOSED; the round goes on past
   failures and returns 0 or the first one. */
int TreeNetworkSyncRound(void);

/* The round's syncs of one partition (record number in the server's store)
   from the server to its ring. DS_ERR_NO_SUCH_ENTRY for an unknown server or
   a partition it holds no data of; TREE_ERR_UNREACHABLE when it is off. */
int TreeNetworkSyncPartition(int32_t server, uint32_t partition);

/* The schema of server `to` becomes the copy server `from` holds (the tree
   root's master's): every definition `from` holds, with its stamps, wins
   over `to`'s whatever their stamps (treestore::SyncPartition with
   senderWins); what only `to` holds stays. Recorded in `from`'s "Partition
   Status" as a round's sync. DS_ERR_NO_SUCH_ENTRY for an unknown server,
   DS_ERR_BAD_ARGUMENT for one server twice, TREE_ERR_UNREACHABLE when
   either is off. Takes no round's lock: the caller may hold the agent's. */
int TreeNetworkTakeSchema(int32_t from, int32_t to);

/* Syncs scheduled on the local server (the agent's slot 83): the
   partition (a record number of the local store) is synced at once as
   TreeNetworkSyncPartition does, and the schedule is logged with that
   result (DS_ERR_NO_SUCH_ENTRY without a local server or for a partition it
   holds no data of). Returns 0 once logged. The syncs that slot 5 and the
   verbs of tree/protocol.h start are logged too. TreeNetworkGetSyncLog copies
   up to `max` items from item `first` on, oldest first; *count gets the
   number copied. The log keeps the last 4096 items. */
typedef struct TreeSyncLogItem {
  uint32_t slot;      /* the agent slot that scheduled it (0: a verb did) */
  uint32_t partition; /* record number in the store of the server that ran it */
  int32_t code;       /* the caller's code, as given (a verb's operation or flags) */
  int32_t result;     /* the sync's result (its first failure) */
  uint32_t verb;      /* the protocol verb that asked for it (tree/protocol.h), or 0 */
  int32_t server;     /* the handle of the server that ran it */
} TreeSyncLogItem;
int TreeNetworkScheduleSync(uint32_t slot, uint32_t partition, int32_t code);
int TreeNetworkGetSyncLog(uint32_t first, uint32_t max, TreeSyncLogItem* items, uint32_t* count);
int TreeNetworkClearSyncLog(void);

/* The sample network, for the tool tests and arbolithd's setting
   "q7r.network=sample". Three trees:
   - TREE_SAMPLE_T0 (the local tree) with the servers A (the local one), B
     and C, and D, a server object without a server. Its root partition
     [A master, B read/write, C read-only] holds the container "O=Depot";
     "O=Org" [B master, A read/write, C subordinate reference] holds the
     server objects (Network Address, Status, DS Revision, Public and
     Private Key) and the sample people and roles ("admin.org" holds every
     task, "user.org" the operator's "Sync Repair" and "Backup
     Configuration");
     "OU=Sales.O=Org" [C master, B read/write, A subordinate reference].
     C, which holds no data of "O=Org", knows the server objects as external
     references.
     For the replica repair, "O=Org" also holds "CN=L" (class "Legacy
     Server", 10.0.0.8:524), "CN=Cluster" (class "QRV:Cluster Server", a
     "QRV:Volumes" value, 10.0.0.10:524), a server object named by its
     address, "CN=10\.0\.0\.9" (10.0.0.9:524), and the alias "CN=Chief"
     of "admin.org"; "OU=Sales" holds "CN=Seller", a member of the group
     "CN=Staff.O=Depot", so A knows him as an external reference (his
     "Back Link" on C and B names A and A's ID of the reference); A also
     keeps "CN=Gone.OU=Sales", a non-present external reference of a user
     no server holds. Those two carry non-present obituaries (type, flags):
     Gone (2, 0x1), (6, 0x2: the back link of the move, naming B) and
     (12, 0); Seller (5, 0x3), (4, 0x4) and (10, 0). A's pseudo-server
     entry has an "ID List" (nickname 14) of its server object and
     "O=Depot". Every store holds the definitions "QRV:Volume",
     "QRV:Volumes" and "QRV:Cluster Server", and "QELP Manager" as the
     tree's schema update leaves it ("Database Volume Name" optional).
   - TREE_SAMPLE_T1 with E, sole replica of its root (version 8500), and
     the container "OU=Graft.O=TOrg"; F (switched off) has its server object
     there but holds no replica: a second root replica or an old server for
     the tests that make it one.
   - TREE_SAMPLE_T2 with G alone.
   Each tree has its administrator ("admin" in its organisation: "Org",
   "TOrg", "GOrg") with every task and a password of his own; a login
   gives no access on another tree. Entries are made on the partition's
   master and spread by synchronisation; every server's schema holds the
   definitions the sample uses. Addresses (TCP unless said): A
   10.0.0.1:524, B 10.0.0.2:524, C 10.0.0.3:524, D 10.0.0.4:524 (on its
   object only), E 127.0.0.1:8524 and the QTX address
   TREE_SAMPLE_E_QTX, F 10.0.1.6:524, G 10.0.2.7:524. */
#define TREE_SAMPLE_T0 "TULVANE_TREE"
#define TREE_SAMPLE_T1 "SRCTREE"
#define TREE_SAMPLE_T2 "GTREE"
/* E's QTX address: network 0x00000E1E, node 00000000000E, socket 0x0451. */
#define TREE_SAMPLE_E_QTX "\x00\x00\x0e\x1e\x00\x00\x00\x00\x00\x0e\x04\x51"
enum { TREE_SAMPLE_E_VERSION = 8500 };

/* Who holds what of T0's root: the layout above (A master, B read/write),
   or B master and A read/write, for tools that must not run on the root's
   master. The merge layout is the first, with T1 stamped after T0: every
   entry of T1 has a creation stamp later than any of T0's root children,
   so that no root child of one tree shares its name (they never do) or
   its creation stamp with one of the other, as a merge of T0 into T1
   needs. */
/* The graft layout: G is the local server (its store in localDir, A's in
   othersDir/a, F's and the others' where they always are; adminName names
   G's administrator then), for a graft of TREE_SAMPLE_T2 below
   "OU=Graft.O=TOrg" of TREE_SAMPLE_T1:
   - F is on and the master of T1's root, E a read/write replica of it (its
     version TREE_SAMPLE_E_VERSION, F's TREE_SERVER_VERSION), so that a
     login to T1 reaches F and a resolve constrained to E's version moves
     to E;
   - in the stores of E, F and G "Organization" may also be contained by
     "Domain", so that G's "O=GOrg" may stand below its root as a domain;
     the schemas of T1 and T2 stay equal;
   - the roles "CN=Tulvane Administrator" and "CN=Tulvane Operator" of
     "CN=Tulvane Roles.O=GOrg" have an "rbsTrusteeOf" value naming G's
     root;
   - "CN=H.O=GOrg" is a server object without a server (10.0.2.8:524), as
     D in T0, that a test adds to G's root ring (TREE_DAMAGE_RING_EXTRA_SERVER
     at "T=GTREE" naming it) to make G's tree one of two servers.
   The layout is used when opening the network too: it says which server
   is the local one. */
enum {
  TREE_SAMPLE_LAYOUT_DEFAULT = 0,
  TREE_SAMPLE_LAYOUT_ROOT_ON_B = 1,
  TREE_SAMPLE_LAYOUT_MERGE = 2,
  TREE_SAMPLE_LAYOUT_GRAFT = 3
};

/* Schema fixtures for the schema tools' tests, written while the network is
   built (a network that is there already keeps its schemas):
   - OLD_LEVEL: A's schema as an older agent left it: definitions the global
     update's tables name with old flags, syntaxes, limits and identifiers,
     some missing ("domain" a bare container, Top nicknamed 143 and
     Organization 131);
   - CONTAINMENT: container classes on A ("Division" 134, and "Region"
     without a nickname) that the classes "Leaf" (holds Division), "Mixin"
     (auxiliary, holds Division), "Loner" (holds itself) and Division (holds
     Region and the domain class) hold, so that some may not hold a domain
     yet;
   - IMPORT: E's schema (tree T1) holds definitions A lacks: the attributes
     "importNote" (case-ignore string, limits 5 to 30) and "importCount"
     (integer, single-valued), and the class "importItem" (below Top, held
     by Organization, named by CN, importNote optional).
   Without one, T0's and T1's schemas are equal. */
enum {
  TREE_SAMPLE_SCHEMA_PLAIN = 0,
  TREE_SAMPLE_SCHEMA_OLD_LEVEL = 1,
  TREE_SAMPLE_SCHEMA_CONTAINMENT = 2,
  TREE_SAMPLE_SCHEMA_IMPORT = 3
};

typedef struct TreeSampleConfig {
  const char* localDir;   /* the local server's data directory (required) */
  const char* othersDir;  /* the others' go below it, one folder each (required) */
  const char* adminPassword;     /* TREE_SAMPLE_T0's administrator (required) */
  const char* userPassword;      /* "user.org" (and "user.GOrg" in the graft layout);
                                    null: the user gets no password */
  uint32_t passwordIterations;   /* 0: the store's default */
  /* The local server's administrator, who may still log in while its
     directory is closed (TreeServerConfig's adminName); null: its tree's
     ("admin.Org", "admin.GOrg" in the graft layout). Every other server
     names its tree's administrator. */
  const char* adminName;
  uint32_t layout;        /* TREE_SAMPLE_LAYOUT_*; building (and the local server) */
  uint32_t schemaFixture; /* TREE_SAMPLE_SCHEMA_*; building only */
  const char* t1AdminPassword;  /* TREE_SAMPLE_T1's administrator (required) */
  const char* t2AdminPassword;  /* TREE_SAMPLE_T2's administrator (required) */
} TreeSampleConfig;

typedef struct TreeSampleNetwork {
  int32_t a, b, c, e, f, g; /* server handles */
  int built;                /* 1: built now; 0: the stores were there */
} TreeSampleNetwork;

/* Opens the sample network, building it first when the local server's data
   directory holds no tree yet (the other servers' directories must then
   hold none either), makes A (G in the graft layout) the local server,
   switches F off (not in the graft layout) and sets E's version. The build
   is whole or not there: the local server's store names its tree root only
   once every store committed, and a tree there without it (a build that
   ended part way) has every server's store removed and built again. A failure
   closes what was opened: DS_ERR_BAD_ARGUMENT for a missing field, else the
   code of the step that failed.
   Test runs set TREE_SAMPLE_CACHE_DIR to a folder where each configuration's
   stores are kept once built; a new network is then their copy with the
   configuration's passwords (src/sample_cache.h), new to its servers as a
   build (built is 1). */
int TreeNetworkBuildSample(const TreeSampleConfig* config, TreeSampleNetwork* network);
/* Closes the servers of the network (TreeServerClose each, A last). */
int TreeNetworkCloseSample(TreeSampleNetwork* network);
/* TreeNetworkBuildSample with the three trees' administrators sharing one
   password, the sample user without one, each server naming its tree's
   administrator and no schema fixture; passwordIterations 0: the store's
   default. */
int TreeNetworkBuildSampleOnePassword(const char* localDir, const char* othersDir,
                                      const char* adminPassword, uint32_t passwordIterations,
                                      uint32_t layout, TreeSampleNetwork* network);


/* Damage for the repair tools' tests: plants one fault of a kind in a
   server's store, at the entry of the full name `name` (typed, "CN=x.O=Org.
   T=TREE") or in the partition whose root it is, past the checks that keep
   such faults out. `other` names the server object of the ring kinds that
   add a value naming it (EXTRA_SERVER, NOT_PRESENT_SERVER, IMPOSTOR) and
   the aliased entry of ALIAS_CLASS; for DAMAGED_VALUE and FUTURE_STAMP it
   may name an attribute ("CN") to choose the values; null for the other
   kinds (DS_ERR_BAD_ARGUMENT when given). The server's
   lock (and, for the local server, the agent lock exclusively) is held for
   the write. 0; DS_ERR_NO_SUCH_ENTRY for an unknown server or name, or a
   target lacking what the kind changes; DS_ERR_BAD_ARGUMENT for an unknown
   kind or a missing name; DS_ERR_DATABASE_CLOSED while its database is
   closed; the store's code otherwise. */
enum TreeDamageKind {
  TREE_DAMAGE_FUTURE_STAMP = 1,     /* entry and value (`other`'s) modification stamps a year
                                       ahead */
  TREE_DAMAGE_BAD_CLASS,            /* class ID naming no class definition */
  TREE_DAMAGE_BAD_CONTAINMENT,      /* class whose containment excludes the parent's class */
  TREE_DAMAGE_NO_MANDATORY,         /* no value of the class's first mandatory attribute */
  TREE_DAMAGE_NO_NAMING_VALUE,      /* the value matching the relative name removed */
  TREE_DAMAGE_ORPHAN,               /* parent ID naming no entry (0x00FFFFFE) */
  TREE_DAMAGE_SECOND_ROOT,          /* no parent: a second virtual root beside the top */
  TREE_DAMAGE_EMPTY_NAME,           /* relative name of its type only ("CN=") */
  TREE_DAMAGE_DAMAGED_VALUE,        /* the first value (of `other`) gets value flag 0x800000 */
  TREE_DAMAGE_BAD_SYNTAX,           /* the first string value holds one byte */
  TREE_DAMAGE_DANGLING_REFERENCE,   /* "Group Membership" naming ID 0x00FFFFFE */
  TREE_DAMAGE_UNINDEXED_REFERENCE,  /* "Group Membership" naming the parent, no back reference */
  TREE_DAMAGE_DUPLICATE_ACL,        /* two equal "ACL" values */
  TREE_DAMAGE_OBITUARY,             /* a present old-name "Obituary" value (32 bytes, type 4) */
  TREE_DAMAGE_OLD_ADDRESS,          /* present "Network Address" values 61 days old */
  TREE_DAMAGE_PARTITION_RECORD,     /* the partition record's root ID names no entry */
  TREE_DAMAGE_RING_NO_OWN_VALUE,    /* the server's own Replica value made non-present */
  TREE_DAMAGE_RING_ABSENT_SERVER,   /* a Replica value naming ID 0x00FFFFFE */
  TREE_DAMAGE_RING_STALE_REMOTE_ID, /* another server's Replica value, remote ID 0x00FFFFFE */
  TREE_DAMAGE_RING_EXTRA_SERVER,    /* a read-only Replica value naming `other` (D) */
  TREE_DAMAGE_RING_NOT_PRESENT_SERVER, /* a Replica value naming `other`, made non-present */
  TREE_DAMAGE_RING_IMPOSTOR,        /* a Replica value naming `other` (D) with the referral of
                                       the ring's last value of a third server (C) */
  TREE_DAMAGE_RING_TWO_MASTERS,     /* another server's Replica value made a second master */
  TREE_DAMAGE_SUBREF_FLAG,          /* flag 0x1 on a subordinate reference's (type 3) record */
  TREE_DAMAGE_RING_OVERSIZE,        /* the server's own referral repeated: ring over 1000 bytes */
  TREE_DAMAGE_WRONG_ADDRESS,        /* the first "Network Address" value's address bytes turned */
  TREE_DAMAGE_FUTURE_BINDERY,       /* bindery record 3's last-issued stamp and its root's
                                       attribute stamps a year ahead (any entry named) */
  TREE_DAMAGE_UNKNOWN_CLASS,        /* class Unknown */
  TREE_DAMAGE_NOT_PRESENT_VALUES,   /* the entry non-present, its values present */
  TREE_DAMAGE_UNDEFINED_ATTRIBUTE,  /* a value of attribute 0x00FFFFFE (no definition) */
  TREE_DAMAGE_SHORT_KEY,            /* a 27-byte "Public Key" (first byte 1, fifth 4) */
  TREE_DAMAGE_BACK_LINK_NO_SERVER,  /* a "Back Link" value of server ID 0xFFFFFFFF */
  TREE_DAMAGE_ILLEGAL_REPLICA,      /* modification stamp of replica number 1025 */
  TREE_DAMAGE_BAD_ID_IN_LIST,       /* an "ID List" value: parent, 0x00FFFFFE, parent */
  TREE_DAMAGE_NAMING_FLAG_INVALID,  /* flag 0x1 on a value its class cannot name by */
  TREE_DAMAGE_ALIAS_CLASS,          /* "Aliased Object Name" naming `other`, of another class */
  TREE_DAMAGE_STALE_MOD_STAMP,      /* modification stamp a day older than its newest value */
  TREE_DAMAGE_DUPLICATE_INHERITED_ACL, /* two "Inherited ACL" values, one trustee (the parent),
                                          attribute 0xFF000005 */
  TREE_DAMAGE_PARENT_NOT_CONTAINER, /* an entry with children given a non-container class */
  TREE_DAMAGE_NOT_EFFECTIVE_CLASS,  /* a class without the effective flag */
  TREE_DAMAGE_DISALLOWED_ATTRIBUTE, /* a "Status" or "Member" value its class does not admit */
  TREE_DAMAGE_NO_OBJECT_CLASS,      /* no "Object Class" value */
  TREE_DAMAGE_DELETED_CLASS_VALUE,  /* an "Object Class" value naming class 0x00FFFFFE */
  TREE_DAMAGE_BASE_CLASS_FLAG,      /* flag 0x2 on a superclass's "Object Class" value, not on
                                       the class's */
  TREE_DAMAGE_SUBREF_HOLDS_ENTRIES, /* the partition's record made type 3, its entries kept */
  TREE_DAMAGE_FOREIGN_PARTITION,    /* the entry moved into another partition of the store */
  /* The EXTREF kinds make an entry of another partition (not its root) an
     external reference (partition 2) first. */
  TREE_DAMAGE_EXTREF_NOT_PRESENT,   /* external reference non-present, with a class */
  TREE_DAMAGE_EXTREF_UNLINKED,      /* external reference with a class, without flag 0x20 */
  TREE_DAMAGE_EXTREF_LINKED_NO_CLASS, /* external reference of class 0xFFFFFFFF, flag 0x20 */
  TREE_DAMAGE_EXTREF_SERVER_NO_KEY, /* external reference of "YCP Server", no "Public Key" */
  TREE_DAMAGE_EXTREF_EXTRA_VALUE,   /* external reference with a "Description" value */
  TREE_DAMAGE_STALE_REFERENCE,      /* a "Reference" value naming the parent */
  TREE_DAMAGE_WRONG_VROOT_CLASS,    /* the store's top (partition 2's root) of class Unknown
                                       (any entry named) */
  TREE_DAMAGE_UNBACKED_REFERENCE,   /* the parent in the entry's list of those that refer to
                                       it, no value of the parent naming it */
  TREE_DAMAGE_NO_SUPERCLASS_VALUE   /* the first "Object Class" value naming another class
                                       than the entry's own gone (a superclass's) */
};
int TreeServerDamage(int32_t server, uint32_t kind, const char* name, const char* other);
/* Entries for the tools' tests (the graft's name and stamp clashes):
   TreeServerPlantEntry makes a present child `rdn` (one typed component,
   "OU=Twin") of the class `className` below the entry `parent` (typed
   full name) in the server's store, made whole (its naming and class
   values); its creation stamp is `cts` (seconds, replica, event) when not
   null, else a new one, and it is stamped as a change of now either way,
   so synchronisation carries it to the partition's other replicas. The
   class's containment is not checked. TreeServerEntryStamp reads the
   creation stamp of the entry `name` into cts[0..2]. Both hold the
   server's lock (the planting, for the local server, the agent lock
   exclusively first). 0; DS_ERR_NO_SUCH_ENTRY for an unknown server,
   entry or class; TREE_ERR_ENTRY_EXISTS (-606) when the parent has a
   child of that name; DS_ERR_BAD_ARGUMENT for a missing argument, a
   relative name that is not one typed component or a stamp of second 0;
   TREE_ERR_UNREACHABLE while the server is off; DS_ERR_DATABASE_CLOSED
   while its database is closed. */
int TreeServerPlantEntry(int32_t server, const char* parent, const char* rdn,
                         const char* className, const uint32_t* cts);
int TreeServerEntryStamp(int32_t server, const char* name, uint32_t* cts);
/* The graft layout's schema change in one server's store ("Organization"
   may also be contained by "Domain"), for tests that graft on another
   layout: both trees' servers need it, or their schemas differ. 0, or
   DS_ERR_NO_SUCH_ENTRY for an unknown server, or the store's code. */
int TreeServerPlantGraftSchema(int32_t server);
/* The class "VKT:Security" (a container named by CN, held by "Tree Root")
   in one server's store, for the merge's check of security containers
   below both roots: planted in both trees' servers, their schemas stay
   equal. Planted again, it is the same. 0, or DS_ERR_NO_SUCH_ENTRY for an
   unknown server, or the store's code. */
int TreeServerPlantSecuritySchema(int32_t server);
/* A copy of a server's store kept for tests that show an operation changed
   nothing. TreeServerKeepStore keeps the store's committed state in the
   folder "<its data directory>.kept" (0700), in place of the copy kept
   before (treestore's KeepStoreCopy), with every write of the server held
   off meanwhile (for the local server, the agent lock taken exclusively),
   so that the copy is one state. TreeServerCompareKept compares the store
   with that copy as CompareStoreWithCopy does (the synchronisation vector,
   "Partition Status" and what else each server rewrites left out): *count
   gets the number of differences and `text` (`size` bytes, 0-ended) as
   many of their lines as fit whole, one a line. 0; DS_ERR_NO_SUCH_ENTRY
   for an unknown server, or when no copy was kept; TREE_ERR_UNREACHABLE
   while the server is off; DS_ERR_DATABASE_CLOSED while its database is
   closed; DS_ERR_BAD_ARGUMENT for a missing argument; else the store's
   code. */
int TreeServerKeepStore(int32_t server);
int TreeServerCompareKept(int32_t server, char* text, uint32_t size, uint32_t* count);
/* One class definition of a server's schema made to differ from its other
   tree's, or made as it was: the class `container` may hold the class
   `cls` (on) or no longer (off), the class rewritten in the server's store
   and stamped as a schema change of now, so synchronisation carries it to
   the tree's other servers. 0, also when the rule was so already (nothing
   written then); DS_ERR_NO_SUCH_ENTRY for an unknown server or class;
   DS_ERR_BAD_ARGUMENT for a missing name; TREE_ERR_UNREACHABLE while the
   server is off; DS_ERR_DATABASE_CLOSED while its database is closed. */
int TreeServerSetContainment(int32_t server, const char* cls, const char* container, int on);
/* A server's class definitions as text that is the same on every server
   holding the same definitions (IDs made names), for tests that show a
   schema change reached every server: with `cls` that class ("flags 0x...;
   super NAMES; containment ...; naming ...; mandatory ...; optional ...;
   templates TRUSTEE/ATTRIBUTE/PRIVILEGES ..."), without it a digest of all
   of them ("N classes, digest HEX"). 0; DS_ERR_NO_SUCH_ENTRY for an unknown
   server or class; DS_ERR_BUFFER_TOO_SMALL when `size` bytes do not hold
   the text; else as TreeServerKeepStore. */
int TreeServerDescribeSchema(int32_t server, const char* cls, char* text, uint32_t size);

/* Partition operations. Adding a replica (verb 25), changing a replica's
   type (verb 31), removing a replica (TKCRemoveReplica) and splitting a
   partition (TKCSplitPartition) are requests to the master of the
   partition; each advances one step in every TreeNetworkSyncRound, before
   the round's syncs: an added replica is in the ring as new (state 1) after
   the first round and on (state 0) once a sync filled it; a type change
   reaches the master's ring in the first round (a new master demotes the
   old one to read/write), its rewritten values in state 4 (5: the value
   was read-only) until every copy says so; a removed replica is dying
   (state 2) in the master's ring from the first round, and leaves it once
   the removed server's store has turned the partition's entries into
   external references, when it is reachable; a split makes the entry a
   partition root on every server of the ring that holds data, the master
   first, as each is reachable, the master's own value of both partitions
   in state 48 meanwhile. Meanwhile requests that need the partition quiet
   answer DS_ERR_BUSY on any server of the ring. An abort
   (TKCAbortPartitionOperation, TreeNetworkAbortOperation) undoes what the
   operation changed and ends it. The states are written with each step,
   so an operation outlives its servers: when its master opens again it is
   taken up where it stood (or aborted).

   An operation is named by the partition's root on a server: its handle
   and the root's full name (UTF-16, typed or not, as TreeServerFind takes
   names). */
enum {
  TREE_OP_ADD_REPLICA = 1,
  TREE_OP_CHANGE_TYPE = 2,
  TREE_OP_REMOVE_REPLICA = 3,
  TREE_OP_SPLIT = 4,
  TREE_OP_HOLD = 5 /* busy until aborted (the agent's busy list) */
};
/* The kind and the steps done of the operation under way;
   DS_ERR_NO_SUCH_ENTRY when none is. */
int TreeNetworkOperationState(int32_t server, const uint16_t* root, uint32_t* kind,
                              uint32_t* steps);
/* Marks the partition busy until its operation is aborted (the agent's
   slot 4); DS_ERR_BUSY when an operation is under way already. */
int TreeNetworkHoldPartition(int32_t server, const uint16_t* root);
/* TREE_ERR_NOTHING_TO_ABORT when no operation is under way. */
int TreeNetworkAbortOperation(int32_t server, const uint16_t* root);

/* The agent's slot 5: asks the server the context is connected to (on the
   context's connection, authenticated; its knobs apply) to send the
   partition of the context's entry to the server named `partner` (typed
   full name, UTF-16, 0-ended) of that partition's ring; `replicaNumber` is
   the asked server's number in the ring. The sync runs at once and is
   logged under slot 5 with its result. DS_ERR_INVALID for a context that
   is not connected or stands on no entry, or a replica number that is not
   the server's; DS_ERR_NO_SUCH_ENTRY when the partner holds no data of the
   partition or the asked server holds none; TREE_ERR_UNREACHABLE, nothing
   sent or logged, when no server (on or off) has the partner's name. */
int TreeNetworkSyncReplicaWith(int32_t context, uint32_t replicaNumber, const uint16_t* partner);

/* Timed rounds: while a server is open and the setting "q7r.sync.interval"
   (seconds) is above 0, a round (TreeNetworkSyncRound) runs every that many
   seconds on the process clock (tree/clock.h; under the virtual clock in
   the thread that moves it). The setting is read when a server opens and
   after each timed round; 0 or none stops them until the next open. */

#ifdef __cplusplus
}
#endif
