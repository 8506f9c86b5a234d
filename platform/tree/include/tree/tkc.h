// The directory client: contexts through which a module reads the directory
// and logs users in.
//
// A context is a 32-bit handle (-1 means none) to the client's own record: the
// server it is connected to, a base name, flags, the identity it is logged in
// with and the entry it last resolved. Handles are looked up in the client's
// table on every call; an unknown or freed handle gives DS_ERR_BAD_ARGUMENT.
// Handles count up and are not handed out again while the client runs, so a
// stale number names nothing rather than another holder's context.
// Every context that TKCCreateContext or TKCDuplicateContext hands out belongs
// to the caller, who frees it with TKCFreeContext once.
//
// Names. Texts are UTF-16, ended by a 0 unit. A distinguished name is a list
// of components separated by the delimiter table's separator (DotDelims of
// tree/unitext.h: "."); a component is "type=value" or a bare "value"; a
// separator after the escape unit ('\\') belongs to the value. A name that
// begins with the separator is full: its last component is the tree name
// (".admin.org.TREE." or "CN=admin.O=org.T=TREE" written with a leading
// "."). Any other name is relative to the context's base name, which the
// callers set to "." tree name ".". One closing separator does not count.
// Names compare by their values, types ignored, case folded as DSuniicmp.
// Distinguished-name values read from attributes are typed and relative to
// the tree root, without the tree name ("CN=admin.O=org").
//
// Results are 0 or a negative directory code (tree/codes.h and below). All
// calls are thread-safe; one context must not be used by two threads at once.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "tree/codes.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  TKC_NO_CONTEXT = -1,
  TKC_ERR_NO_SUCH_ATTRIBUTE = -603,     /* the entry has no value of the attribute */
  TKC_ERR_FAILED_AUTHENTICATION = -669, /* wrong password, or no identity to authenticate */
  TKC_ERR_NO_ACCESS = -672,             /* the context's identity may not read that */
  TKC_ERR_ENTRY_NOT_LOCAL = -781,       /* the server holds no data of the entry */
  TKC_TREE_NAME_BYTES = 66,             /* a tree name: 32 units and the terminator */
  TKC_NAME_BYTES = 514                  /* a full name: 256 units and the terminator */
};

/* The context flags the toolbox gives every context it makes or duplicates. */
#define TKC_FLAGS_TOOLBOX 0x20184u

/* TKCResolveName flags: which replica of the entry's partition answers.
   With none of them the connected server answers alone; with any, the
   context may move to another server of the entry's tree that holds a
   fitting replica (the connected server first when it fits). A subordinate
   reference never fits. */
#define TKC_RESOLVE_READ 0x2u   /* a readable replica: master, read/write or read-only */
#define TKC_RESOLVE_WRITE 0x4u  /* a writable replica: master or read/write */
#define TKC_RESOLVE_MASTER 0x8u /* the master replica */
#define TKC_RESOLVE_WALK 0x40u  /* any replica that holds the entry */
#define TKC_RESOLVE_LOGIN 0x44u /* as the login callers pass it */

/* A new context owned by the caller: not connected, no base name, flags 0,
   no identity. `module` is the caller's module handle: a context made with
   one belongs to code of the server's own process (see
   TKCAuthenticateConnection); the contexts made for remote clients have none.
   DS_ERR_BAD_ARGUMENT for a null out slot; DS_ERR_NO_MEMORY. */
int TKCCreateContext(const void* module, int32_t* context);

/* Frees a context; the handle is unknown afterwards (a second free gives
   DS_ERR_BAD_ARGUMENT). */
int TKCFreeContext(int32_t context);

/* A new context with the same server, base name, flags, identity and
   resolved entry as `context`; it belongs to the caller. Freeing either
   leaves the other working. */
int TKCDuplicateContext(int32_t context, int32_t* newContext);

/* Replaces the context's flags. `options` is kept for the caller (0 or 4). */
int TKCSetContextFlags(int32_t context, uint32_t flags, uint32_t options);
/* The context's flags as last set. DS_ERR_BAD_ARGUMENT for an unknown
   context or a null out slot. */
int TKCGetContextFlags(int32_t context, uint32_t* flags);

/* Sets the name that relative names are taken below (null: none, so a
   relative name is taken below the root). `delims` is a table laid out as
   DotDelims; null means DotDelims. DS_ERR_INVALID for a base name longer
   than TKC_NAME_BYTES. */
int TKCSetContextBaseDN(int32_t context, const uint16_t* baseName, const uint16_t* delims);

/* Connects the context to the server that `referral` names; a null
   referral is the local server. `flags` must be 0. A connected context is
   not authenticated until TKCAuthenticateConnection. */
int TKCConnectToReferral(int32_t context, uint32_t flags, const void* referral);

/* Gives the context the public (anonymous) identity and authenticates its
   connection with it. The context must be connected (DS_ERR_INVALID). */
int TKCLoginAsPublic(int32_t context);

/* The full typed name of the server the context is connected to, ending
   with the tree ("CN=srv1.O=org.T=TREE"), into `name` of `size` bytes;
   *length (when not null) gets its length in units. DS_ERR_INVALID when not
   connected; DS_ERR_BUFFER_TOO_SMALL when the name and its terminator do not
   fit, with *length then the bytes they need.
   With `referral` not null the server's referral (tree/referral.h layout:
   its addresses as it reports them) goes there too: `size` is then the
   referral buffer's size, `name` (when not null) must hold TKC_NAME_BYTES,
   and *length gets the referral's size in bytes, also with
   DS_ERR_BUFFER_TOO_SMALL when it does not fit (nothing is written then). */
int TKCGetServerName(int32_t context, uint16_t* name, uint32_t size, uint32_t* length,
                     void* referral);

/* Asks the connected server who it is. Each out argument may be null:
   *serverVersion, the server's full name into serverName of serverNameSize
   bytes (as TKCGetServerName), and the tree name into treeName, which must
   hold TKC_TREE_NAME_BYTES. `reserved` must be 0. */
int TKCPing(int32_t context, uint32_t* serverVersion, uint16_t* serverName, uint32_t serverNameSize,
            uint32_t reserved, uint16_t* treeName);

/* Finds the entry that `name` names (see Names above); the context then
   refers to it, and TKCLogin and TKCReadToBuffer work on it. The context
   must be connected. A resolve may move the context to another server
   holding the entry (with replica flags, or whatever the flags when the
   connected server holds the name's partition only as a subordinate
   reference), so its connection must be authenticated again before a
   read. DS_ERR_NO_SUCH_ENTRY when no entry has the name. */
int TKCResolveName(int32_t context, uint32_t flags, const uint16_t* name);

/* Logs the context in as its resolved entry with the password (local code
   page, NUL-terminated) and authenticates its connection. A wrong password,
   or an entry that cannot log in, gives TKC_ERR_FAILED_AUTHENTICATION and
   leaves the context's identity as it was. The password is never kept. */
int TKCLogin(int32_t context, const char* password);

/* Authenticates the context's connection with the identity it holds. A
   context made with a module handle that holds no identity, in the process
   of the local server, acts as that server (as DDSLoginAsServer: a server of
   its own tree only, else DS_ERR_INVALID). Any other context without an
   identity gets TKC_ERR_FAILED_AUTHENTICATION. */
int TKCAuthenticateConnection(int32_t context);

/* One attribute read of the resolved entry, continued across calls. The
   caller sets `attribute` and zeroes `next` and `reserved` before the first
   call; `next` then holds the server's iteration of the read (protocol.h),
   which the client itself does not keep. A read may be dropped at any
   point: TKCCloseIteration(context, next, 3) ends it at once, else it ends
   with the connection (or as the oldest of too many). */
typedef struct TKCReadRequest {
  const uint16_t* attribute; /* the attribute's name */
  uint32_t next;             /* the read's place: 0 first, then the client's */
  uint32_t reserved;
} TKCReadRequest;

/* Value syntaxes of TKCReadItem. */
enum {
  TKC_SYNTAX_DIST_NAME = 1,  /* value: a name, UTF-16 with its terminator */
  TKC_SYNTAX_STRING = 3,     /* value: a text, UTF-16 with its terminator */
  TKC_SYNTAX_TYPED_NAME = 25 /* value: a TKCTYPEDNAME */
};

/* One value delivered by TKCReadToBuffer: 40 bytes, the value's address at
   byte 32. The value lies in the caller's buffer. */
typedef struct TKCReadItem {
  uint32_t syntax; /* TKC_SYNTAX_* */
  uint32_t flags;  /* 0 */
  uint32_t length; /* bytes of the value */
  uint32_t reserved;
  uint32_t seconds; /* the value's time stamp: seconds, replica, event */
  uint16_t replica;
  uint16_t event;
  uint64_t reserved2;
  const void* value;
} TKCReadItem;

/* A typed name: two numbers and a name. In "rbsTrusteeOf" bit 0x1 of
   `level` marks a scope that covers the entries below it; `interval` pairs
   a role's member values with its scope values. */
typedef struct TKCTYPEDNAME {
  uint32_t level;
  uint32_t interval;
  const uint16_t* objectName;
} TKCTYPEDNAME;

/* Read kinds of TKCReadToBuffer. */
#define TKC_READ_VALUES 1u

/* Reads the next values of the request's attribute from the resolved entry
   into `buffer` of `bufferSize` bytes: *count items (TKCReadItem, from the
   buffer's start) and the values they point to, at most `maxBatchBytes` in
   all. A call that delivers no items ends the read. `kind` is
   TKC_READ_VALUES. TKC_ERR_NO_SUCH_ATTRIBUTE when the entry has no value of
   the attribute; TKC_ERR_NO_ACCESS when the identity may not read it;
   TKC_ERR_FAILED_AUTHENTICATION when the connection is not authenticated;
   DS_ERR_INVALID when nothing is resolved; DS_ERR_BUFFER_TOO_SMALL when one
   value does not fit an empty buffer. */
int TKCReadToBuffer(int32_t context, TKCReadRequest* request, uint32_t kind, uint32_t maxBatchBytes,
                    uint32_t bufferSize, void* buffer, uint32_t* count);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(TKCReadItem) == 40, "a read item is 40 bytes");
static_assert(offsetof(TKCReadItem, value) == 32, "the value address is at byte 32");
#endif

/* Added by the directory client's implementer for the host module's online
   configuration and the server's login: reading to a callback, changing an
   entry, and the entry a context stands on. */
#ifdef __cplusplus
extern "C" {
#endif

/* One value handed to a TKCReadToCB callback, and one change given to
   TKCModifyEntry: 40 bytes, the length at byte 12, the attribute's name at
   16 and the value's address at 32. */
typedef struct TKCValueRecord {
  uint32_t operation; /* changes: TKC_MODIFY_*; reads: 0 */
  uint32_t syntax;    /* TKC_SYNTAX_* or the attribute's syntax number */
  uint32_t reserved;
  uint32_t length;           /* bytes of the value */
  const uint16_t* attribute; /* the attribute's name */
  uint32_t seconds;          /* reads: the value's time stamp */
  uint16_t replica;
  uint16_t event;
  const void* value;
} TKCValueRecord;

/* The read request of TKCReadToCB: four 64-bit words, the second a null-
   ended array of attribute names; the others are 0. */
typedef struct TKCReadCBRequest {
  uint64_t reserved;
  const uint16_t* const* attributes;
  uint64_t reserved2;
  uint64_t reserved3;
} TKCReadCBRequest;

/* Called once per value; the record is valid during the call only. A
   non-zero result ends the read and is returned by TKCReadToCB. */
typedef int (*TKCValueCallback)(int32_t context, const TKCValueRecord* value, void* user);

/* Syntax of an octet string value. */
enum { TKC_SYNTAX_OCTET_STRING = 9 };

/* Change operations of TKCModifyEntry. */
enum {
  TKC_MODIFY_OVERWRITE = 5,      /* the attribute's values become this one */
  TKC_MODIFY_ADD_VALUE = 6,      /* this value too, the others kept */
  TKC_MODIFY_CLEAR_ATTRIBUTE = 7 /* the attribute keeps no value (length 0, no value) */
};

/* Reads the values of each named attribute of the resolved entry, in
   batches of at most `bufferSize` bytes of values, and calls `callback` for
   each (values as TKCReadToBuffer delivers them). `kind` is TKC_READ_VALUES.
   TKC_ERR_NO_SUCH_ATTRIBUTE when no named attribute has a value; otherwise
   the codes of TKCReadToBuffer. */
int TKCReadToCB(int32_t context, const TKCReadCBRequest* request, uint32_t kind,
                uint32_t bufferSize, TKCValueCallback callback, void* user);

/* Applies `count` changes to the resolved entry, all or none, in their
   order: the TKC_MODIFY_* operations (DS_ERR_INVALID for others); the change's
   syntax must be the attribute's, and names and typed names cannot be
   written this way (DS_ERR_INVALID). TKC_ERR_NO_SUCH_ATTRIBUTE for an
   attribute the schema lacks; TKC_ERR_NO_ACCESS unless the identity may
   write the entry (TKCGetEffectivePrivileges: the entry itself, a server
   of the tree as itself, or the administrator of the server's
   configuration), and for any identity when the connected server holds the
   entry in a read-only replica; TKC_ERR_ENTRY_NOT_LOCAL when it holds no
   data of it (an external or subordinate reference);
   TKC_ERR_FAILED_AUTHENTICATION when the connection is not authenticated. */
int TKCModifyEntry(int32_t context, uint32_t count, const TKCValueRecord* changes);

/* The entry ID of the entry the context resolved last (after a TKCLogin,
   the logged-in user). DS_ERR_INVALID when nothing is resolved. */
int TKCContextEntryID(int32_t context, uint32_t* entryId);

/* Network address types of TKCConnectToAddress and referrals. */
enum {
  TKC_ADDRESS_QTX = 0, /* 12 bytes: network (4), node (6), socket (2) */
  TKC_ADDRESS_UDP = 8, /* 6 bytes: port (network order), IPv4 address */
  TKC_ADDRESS_TCP = 9  /* 6 bytes, as UDP */
};
/* Transports of TKCConnectToAddress: ANY takes the address type as given;
   IP lets an IP address (UDP or TCP) reach the server under either type,
   as a server listening on a host and port answers both. */
enum { TKC_TRANSPORT_ANY = 0, TKC_TRANSPORT_IP = 6 };

/* Connects the context to the server with this address. DS_ERR_BAD_ARGUMENT
   for another transport, or an IP or QTX address of the wrong length;
   TREE_ERR_UNREACHABLE (dirclient/servers.h, -625) when no server that is
   on has it. */
int TKCConnectToAddress(int32_t context, uint32_t transport, uint32_t type, uint32_t length,
                        const void* address);

/* Connects the context to the server whose object has this full name
   (dotted, types optional; taken as TKCResolveName takes names, relative
   ones below the base). `flags` must be 0. TREE_ERR_UNREACHABLE when no
   server that is on has that name. */
int TKCConnectToServerByName(int32_t context, uint32_t flags, const uint16_t* serverName);

/* The address types under which the connected server can be reached, as it
   reports them, each once. *count gives the room in `types` (entries) and
   gets the number of types; DS_ERR_BUFFER_TOO_SMALL (with *count the number
   needed) when they do not fit. DS_ERR_INVALID when not connected. */
int TKCTransportTypes(int32_t context, uint32_t* count, uint32_t* types);

/* Looks a name up on the connected server alone (the context never moves)
   and makes the entry the context's (TKCContextEntryID). An empty name is
   the base name itself. TKC_NAME_TREES stands for the list of the trees
   that servers advertise: the context then lists their names
   (TKCListToCB), each once. Flags: TKC_NAMETOID_PLAIN, or
   TKC_NAMETOID_FULL for a full name written without the leading separator
   (as the agent writes names); other bits give DS_ERR_BAD_ARGUMENT. */
#define TKC_NAMETOID_PLAIN 0x1u
#define TKC_NAMETOID_FULL 0x10u
#define TKC_NAME_TREES u".+."
int TKCNameToID(int32_t context, uint32_t flags, const uint16_t* name);

/* Makes `entryId` (an ID on the connected server) the context's entry. */
int TKCSetContextEntryID(int32_t context, uint32_t entryId);

/* Makes the context work through the local server alone: it is connected
   there (when it was not) and resolves never move it. Both numbers must be
   0. TREE_ERR_UNREACHABLE when there is no local server. */
int TKCSetContextLocal(int32_t context, uint32_t reserved, uint32_t reserved2);

/* Kinds of TKCGetEntryInfo, any combination; the fields come in this
   order, each at its size, from the buffer's start. */
enum {
  TKC_INFO_ENTRY_ID = 0x2,      /* u32: the entry's ID on the connected server */
  TKC_INFO_ID = 0x80,           /* u32: the same ID, under the merge tool's selector */
  TKC_INFO_BASE_CLASS = 0x800,  /* TKC_CLASS_NAME_BYTES: the base class's name, UTF-16 */
  TKC_INFO_NAME = 0x2000,       /* TKC_NAME_BYTES: the typed full name, UTF-16 */
  TKC_CLASS_NAME_BYTES = 66
};

/* Information on the context's entry, as the connected server answers it.
   DS_ERR_BAD_ARGUMENT for no kind or another bit; DS_ERR_BUFFER_TOO_SMALL
   when `size` cannot hold the fields asked; DS_ERR_INVALID when the context
   has no entry. */
int TKCGetEntryInfo(int32_t context, uint32_t kinds, uint32_t size, void* info);

/* Fields of TKCPingEx, any combination; they come in this order, each at
   its size, from the reply's start. HELD is a flag word of the fields the
   server answered (a closed database answers no depth and no tree name). */
enum {
  TKC_PING_HELD = 0x1,          /* u32 */
  TKC_PING_DEPTH = 0x2,         /* u32: levels below the tree root of the highest replica */
  TKC_PING_VERSION = 0x4,       /* u32: directory version */
  TKC_PING_REPLICAS = 0x8,      /* u32: replicas the server holds (subordinate references not) */
  TKC_PING_LETTER = 0x20,       /* u32: revision letter, 0 none, n the n-th letter */
  TKC_PING_TIME = 0x200,        /* u32: the server's time in seconds */
  TKC_PING_NARROW_NAME = 0x10000, /* 90 bytes: the server's typed full name in the local
                                     code page, cut to fit, 0-ended */
  TKC_PING_TREE_NAME = 0x20000  /* TKC_TREE_NAME_BYTES: the tree name, UTF-16 */
};

/* The reply of TKCPingEx for fields 0x3002F (176 bytes). */
typedef struct TKCPingExReply {
  uint32_t held;
  uint32_t depth;
  uint32_t version;
  uint32_t replicas;
  uint32_t letter;
  char narrowName[90];
  uint16_t treeName[33];
} TKCPingExReply;

/* Asks the connected server for the fields named (above) into `reply` of
   `size` bytes. DS_ERR_INVALID for a field this server does not know (the
   callers fall back on TKCPing then); DS_ERR_BUFFER_TOO_SMALL when size
   cannot hold them. */
int TKCPingEx(int32_t context, uint32_t fields, uint32_t size, void* reply);

/* A name with its own delimiter table, for TKCResolveNameWithConstraint. */
typedef struct TKCNameRecord {
  uint32_t kind; /* 1 */
  const uint16_t* delims;
  const uint16_t* name;
} TKCNameRecord;

/* Constraint kinds: the record is sixteen 32-bit words, the first the number
   of (kind, value) pairs that follow (at most 7), the rest 0. */
enum {
  TKC_CONSTRAINT_REPLICA = 1, /* value: TKCResolveName replica flags */
  TKC_CONSTRAINT_VERSION = 2  /* value: the least directory version of the server */
};

/* TKCResolveName of the record's name (with its delimiter table) on a
   server that meets every constraint (any replica holding the entry, unless
   a replica constraint says otherwise). DS_ERR_BAD_ARGUMENT for a bad
   record or an unknown kind. */
int TKCResolveNameWithConstraint(int32_t context, const uint32_t* constraint,
                                 const TKCNameRecord* name);

#ifdef __cplusplus
}
static_assert(sizeof(TKCValueRecord) == 40, "a value record is 40 bytes");
static_assert(offsetof(TKCValueRecord, length) == 12, "the length is at byte 12");
static_assert(offsetof(TKCValueRecord, attribute) == 16, "the name is at byte 16");
static_assert(offsetof(TKCValueRecord, value) == 32, "the value address is at byte 32");
static_assert(sizeof(TKCPingExReply) == 176, "the extended ping reply is 176 bytes");
static_assert(offsetof(TKCPingExReply, treeName) == 110, "the tree name follows the narrow name");
#endif

/* Added for the tools' raw protocol requests (tree/protocol.h). */
#ifdef __cplusplus
extern "C" {
#endif

/* Sends `requestLength` bytes at `request` as directory protocol verb `verb`
   to the server the context is connected to, on its connection, and copies
   the reply's fields (after the status) to `reply`, which may be the request's
   own buffer. *replyLength (when not null) gets the reply's size. A null
   `reply` takes no reply: its bytes are dropped. A reply larger than
   `replyMax` is DS_ERR_BUFFER_TOO_SMALL with the size it needs in
   *replyLength; nothing is copied then. Otherwise the server's status is the
   result. DS_ERR_INVALID when the context is not connected or `verb` is
   not a protocol verb. */
int TKCRequest(int32_t context, uint32_t verb, uint32_t requestLength, const void* request,
               uint32_t replyMax, uint32_t* replyLength, void* reply);

/* A core protocol request (tree/protocol.h: verb 114, the server's time)
   on the context's connection, which needs no identity: `requestLength`
   bytes at `request` go as verb `function`; the reply (at most `replySize`
   bytes) is copied to `reply`, *replyLength (when not null) getting its
   size. As TKCRequest otherwise: DS_ERR_BUFFER_TOO_SMALL with the size
   needed, DS_ERR_INVALID for a context that is not connected. */
int TKCYCPRequest(int32_t context, uint32_t function, uint32_t requestLength, const void* request,
                  uint32_t replySize, uint32_t* replyLength, void* reply);

/* Ends an iteration of verb `verb` that the caller leaves unfinished
   (verb 50). TREE_NO_ITERATION (-1) ends nothing and gives 0. */
int TKCCloseIteration(int32_t context, uint32_t iteration, uint32_t verb);

/* One child handed to a TKCListToCB callback; valid during the call only. */
typedef struct TKCListItem {
  uint32_t entryId;           /* on the context's server */
  uint32_t flags;             /* 0x1 alias, 0x2 partition root, 0x4 container */
  const uint16_t* name;       /* the child's relative name, without its type */
  const uint16_t* className;  /* the child's class */
} TKCListItem;

/* Called once per child; a non-zero result ends the listing and is
   returned by TKCListToCB. */
typedef int (*TKCListCallback)(int32_t context, const TKCListItem* item, void* user);

/* Lists the present children of the context's entry (verb 5), of the
   class `className` only when it is not null, in portions of at most
   `bufferSize` bytes, and calls `callback` for each in the parent's order.
   DS_ERR_NO_SUCH_ENTRY when no child is listed (or the entry is unknown);
   DS_ERR_INVALID when nothing is resolved; DS_ERR_BUFFER_TOO_SMALL when one
   child does not fit `bufferSize`. On the tree list (TKCNameToID of
   TKC_NAME_TREES) it lists the advertised trees' names instead, each once,
   with entry ID and flags 0 and the class "Tree Root". */
int TKCListToCB(int32_t context, const uint16_t* className, uint32_t bufferSize,
                TKCListCallback callback, void* user);

/* Partition operations, sent to the server the context is connected to (the
   master of the partition for the first two); each advances over
   synchronisation rounds (dirclient/servers.h), and DS_ERR_BUSY (-654)
   answers while another operation of the partition is under way.
   TKCRemoveReplica: removes the replica that `server` (its full name, at
   most 256 units) holds of the partition rooted at the context's entry;
   `flags` 0. TKCSplitPartition: makes `entry` (an ID on that server) the
   root of a partition of its own. TKCAbortPartitionOperation: ends the
   operation under way on the partition rooted at the context's entry, on
   any server of its ring, undoing what it changed (there, too, the
   target's half of a join or graft whose other half has not begun, verb
   89); `flags` 0; -735 when none is under way. With `flags`
   TKC_ABORT_TREE_OPERATION it ends only that half of a join or graft (the
   one its source takes back), and leaves any other operation of the
   partition under way; -735 when no such half is pending. DS_ERR_INVALID
   when the context is not connected or (remove, abort) has resolved no
   entry. */
#define TKC_ABORT_TREE_OPERATION 1u
int TKCRemoveReplica(int32_t context, uint32_t flags, const uint16_t* server);
int TKCSplitPartition(int32_t context, uint32_t entry);
int TKCAbortPartitionOperation(int32_t context, uint32_t flags);

#ifdef __cplusplus
}
#endif

/* Added for the tools' directory searches and rights tests. */
#ifdef __cplusplus
extern "C" {
#endif

/* Scope bits of a search (TKCSearchRequest.scope), any combination; only
   entries that are present count. */
#define TKC_SEARCH_BASE 0x2u     /* the base entry itself */
#define TKC_SEARCH_SUBTREE 0x4u  /* every entry below the base the server holds
                                    (external and subordinate references too) */
#define TKC_SEARCH_READABLE 0x8u /* the entries below the base in partitions of
                                    which the server holds a readable replica
                                    (master, read/write, read-only) */
#define TKC_SEARCH_SCOPES 0xEu

/* Filter item kinds. CLASS: the entry's base class, or one of its
   superclasses, is the class named by `value`; `syntax` says how the name
   is given: TKC_SYNTAX_STRING (3) or TKC_SYNTAX_CLASS_NAME (20), both
   compared as schema names. The class "Partition" (nickname 135) also
   takes every partition root, of whatever class. */
enum { TKC_FILTER_CLASS = 17, TKC_SYNTAX_CLASS_NAME = 20 };

typedef struct TKCSearchFilterItem {
  int32_t kind;   /* TKC_FILTER_* */
  int32_t syntax; /* of value */
  const uint16_t* value;
} TKCSearchFilterItem;

/* A filter: one item (operation 0; other operations are refused). */
typedef struct TKCSearchFilter {
  uint32_t operation;
  const TKCSearchFilterItem* item;
} TKCSearchFilter;

/* The attributes whose values a search delivers: four 64-bit words, the
   third a null-ended array of attribute names (null or empty: none); the
   others are 0. */
typedef struct TKCSearchAttributes {
  uint64_t reserved;
  uint64_t reserved2;
  const uint16_t* const* names;
  uint64_t reserved3;
} TKCSearchAttributes;

/* A search: six 32-bit words, then the attributes and the filter. */
typedef struct TKCSearchRequest {
  uint32_t version;       /* 2 */
  uint32_t protocolFlags; /* tree/protocol.h TREE_PROTO_*: names typeless with 0x1 */
  uint32_t scope;         /* TKC_SEARCH_* bits, at least one */
  uint32_t limit;         /* the most entries delivered; 0xFFFFFFFF: no limit */
  uint32_t infoFlags;     /* tree/protocol.h TREE_INFO_*: the fields of each result */
  uint32_t valueInfo;     /* TREE_READ_VALUES (1) */
  const TKCSearchAttributes* attributes; /* null: no values */
  const TKCSearchFilter* filter;         /* null: every entry of the scope */
} TKCSearchRequest;

/* One entry found; valid during the call only. `infoFlags` repeats the
   request's: the fields it names hold the entry's, the others are 0 or
   null. Names are full, typed unless the request asked typeless. */
typedef struct TKCSearchResult {
  uint32_t infoFlags;
  uint32_t entryId;         /* TREE_INFO_ENTRY_ID: on the searched server */
  uint32_t entryFlags;      /* TREE_INFO_ENTRY_FLAGS */
  uint32_t partitionRootId; /* TREE_INFO_PARTITION_ROOT_ID */
  uint32_t parentId;        /* TREE_INFO_PARENT_ID */
  uint32_t replicaType;     /* TREE_INFO_REPLICA_TYPE: the server's replica of
                               the entry's partition */
  uint32_t modifiedSeconds; /* TREE_INFO_MODIFIED: seconds of the stamp */
  uint32_t createdSeconds;  /* TREE_INFO_CREATED */
  const uint16_t* className;         /* TREE_INFO_CLASS_NAME */
  const uint16_t* relativeName;      /* TREE_INFO_RELATIVE_NAME */
  const uint16_t* name;              /* TREE_INFO_NAME */
  const uint16_t* partitionRootName; /* TREE_INFO_PARTITION_ROOT_NAME */
} TKCSearchResult;

/* Callbacks of a search; a non-zero result ends the search and is
   returned by TKCSearchToCB. Each may be null. `server` is the full name
   of the server that answers, told once before its first result. */
typedef int (*TKCSearchContextCallback)(int32_t context, const uint16_t* server, void* user);
typedef int (*TKCSearchEntryCallback)(int32_t context, const TKCSearchResult* entry, void* user);
typedef int (*TKCSearchValueCallback)(int32_t context, const TKCSearchResult* entry,
                                      const TKCValueRecord* value, void* user);

/* Search flags (TKCSearchToCB `flags`): bits 0x2 and 0x1000 are taken and
   change nothing here (the server answers each search alone and whole);
   other bits are DS_ERR_BAD_ARGUMENT. */
#define TKC_SEARCH_FLAGS_KNOWN 0x1002u

/* Searches from the context's entry on the connected server (the context
   never moves): for each entry of the scope that the filter takes, in
   entry ID order, the entry callback, then the value callback for each
   value of each named attribute it has (values as TKCReadToBuffer delivers
   them). The server answers in portions of at most `bufferSize` bytes.
   Entries need a connection only; values an authenticated identity
   (TKC_ERR_FAILED_AUTHENTICATION) other than the public one
   (TKC_ERR_NO_ACCESS). DS_ERR_NO_SUCH_ENTRY when nothing is found;
   DS_ERR_INVALID when nothing is resolved; DS_ERR_BAD_ARGUMENT for a bad
   request (version, scope, information flags, value information, filter);
   TKC_ERR_NO_SUCH_ATTRIBUTE for a named attribute the schema lacks;
   DS_ERR_BUFFER_TOO_SMALL when one entry does not fit `bufferSize`. */
int TKCSearchToCB(int32_t context, uint32_t flags, const TKCSearchRequest* request,
                  uint32_t bufferSize, TKCSearchEntryCallback entryCallback,
                  TKCSearchValueCallback valueCallback, TKCSearchContextCallback contextCallback,
                  void* user);

/* Attribute rights of TKCGetEffectivePrivileges. */
enum {
  TKC_RIGHT_COMPARE = 0x1,
  TKC_RIGHT_READ = 0x2,
  TKC_RIGHT_WRITE = 0x4,
  TKC_RIGHT_SELF = 0x8,
  TKC_RIGHT_SUPERVISOR = 0x20
};

/* The rights that the context's identity has to the attribute of the
   context's entry on the connected server: every right for the server
   itself and for the administrator of the server's configuration; compare,
   read, write and self on the identity's own entry; compare and read on
   any other; none for the public identity, and none to a password hash.
   TKC_ERR_FAILED_AUTHENTICATION when the connection is not authenticated;
   TKC_ERR_NO_SUCH_ATTRIBUTE for an attribute the schema lacks;
   DS_ERR_INVALID when nothing is resolved. */
int TKCGetEffectivePrivileges(int32_t context, const uint16_t* attributeName,
                              uint32_t* privileges);

#ifdef __cplusplus
}
static_assert(offsetof(TKCSearchRequest, attributes) == 24 &&
                  offsetof(TKCSearchRequest, filter) == 32,
              "six words, then the attributes and the filter");
static_assert(offsetof(TKCSearchAttributes, names) == 16, "the names in the third word");
static_assert(offsetof(TKCSearchFilter, item) == 8, "a word, then the item");
#endif
