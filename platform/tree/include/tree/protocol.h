// The directory protocol's verbs as the simulated servers answer them: the
// numbers, the flag words and the layouts of requests and replies that
// TKCRequest carries (tkc.h). Fields use the wire encoding of wire.h: 32-bit
// little-endian words, one-byte booleans, strings as a 32-bit byte count and
// UTF-16 units with their terminator, data as a count and bytes, time stamps
// of 8 bytes; "align" pads with zero bytes to a 4-byte boundary counted from
// the start of the request or of the reply.
//
// A server refuses a request that is cut short, carries bytes after its last
// field, holds a count beyond the items that follow, a boolean other than 0
// or 1, non-zero padding or a string without its terminator
// (DS_ERR_INVALID), and changes nothing then. A reply larger than the
// caller's buffer is DS_ERR_BUFFER_TOO_SMALL with the size it needs; it is
// never cut. Names are full and dotted, leaf first, tree last
// ("CN=srv.O=org.T=TREE"); with TREE_PROTO_TYPELESS the types go
// ("srv.org.TREE"). Relative names are the entry's own component.
//
// Iterations. Verbs 3, 5, 12 and 15 answer in portions: the request carries
// an iteration handle (TREE_NO_ITERATION on the first request), the reply
// the handle to send next, TREE_NO_ITERATION when the answer is complete. A
// portion holds as much as the caller's buffer takes, at least one item
// (else DS_ERR_BUFFER_TOO_SMALL, and the iteration stays where it was). An
// iteration belongs to the connection it was opened on; it ends with its
// last portion, with verb 50 (TKCCloseIteration), or with the connection.
// A connection keeps at most TREE_MAX_ITERATIONS open: opening one more
// ends its oldest. A handle that names no open iteration of the connection,
// or that the request's verb or entry does not match, is DS_ERR_INVALID.
#pragma once
#include <stdint.h>

enum {
  TREE_VERB_READ_ENTRY_INFO = 2,
  TREE_VERB_READ = 3,
  TREE_VERB_LIST = 5,
  TREE_VERB_READ_ATTRIBUTE_DEFS = 12,
  TREE_VERB_READ_CLASS_DEFS = 15,
  TREE_VERB_REQUEST_SCHEMA = 39,
  TREE_VERB_CONTROL = 48,
  TREE_VERB_CLOSE_ITERATION = 50,
  TREE_VERB_REPAIR_TIME_STAMPS = 63,
  TREE_VERB_TREE_NAME = 70,
  TREE_VERB_SYNC_UP_TO = 78,
  TREE_VERB_TREE_OPERATION = 89,
  TREE_VERB_SCHEMA_EPOCH = 92,
  TREE_VERB_CONSOLE = 99,
  TREE_VERB_TIME = 114
};

#define TREE_NO_ITERATION 0xFFFFFFFFu
#define TREE_MAX_ITERATIONS 64u

/* Protocol flags (entry information and list requests). Bits 0x2, 0x4,
   0x8 and 0x10 ask for name forms the stand-in does not distinguish (its
   names are always dotted); other bits are refused. */
#define TREE_PROTO_TYPELESS 0x1u
#define TREE_PROTO_KNOWN 0x1Fu

/* Information flags: which fields of an entry a reply holds, always in
   this order (ascending bits). */
#define TREE_INFO_ENTRY_ID 0x2u           /* u32 */
#define TREE_INFO_ENTRY_FLAGS 0x4u        /* u32: 0x1 alias, 0x2 partition root, 0x4 container */
#define TREE_INFO_MODIFIED 0x20u          /* time stamp: the entry's modification */
#define TREE_INFO_CREATED 0x40u           /* time stamp: the entry's creation */
#define TREE_INFO_PARTITION_ROOT_ID 0x80u /* u32: root of the entry's partition */
#define TREE_INFO_PARENT_ID 0x100u        /* u32: 0 for the tree's top */
#define TREE_INFO_REPLICA_TYPE 0x400u     /* u32: the server's replica type of that partition */
#define TREE_INFO_CLASS_NAME 0x800u       /* string: the entry's class */
#define TREE_INFO_RELATIVE_NAME 0x1000u   /* string */
#define TREE_INFO_NAME 0x2000u            /* string: full name */
#define TREE_INFO_PARTITION_ROOT_NAME 0x4000u /* string: full name of the partition root */
#define TREE_INFO_KNOWN 0x7DE6u

/* Verb 2, read entry information.
     request: u32 version (2); u32 protocol flags; u32 information flags;
              u32 entry ID
     reply:   the fields the information flags ask for, nothing else. */

/* Verb 3, read values. Information types: */
#define TREE_READ_VALUES 1u       /* per value: align; u32 length; the value */
#define TREE_READ_VALUE_INFO 3u   /* per value: align; u32 value flags; time stamp
                                     (modification); u32 length; the value */
/*   request, version 0: u32 0; u32 iteration; u32 entry ID; u32 information
              type; boolean 0; align; u32 name count (1 to 64); per name:
              align, string.
     request, version 2: u32 2; u32 flags (any; the stand-in has one value
              form); u32 iteration; u32 entry ID; u32 information type;
              boolean 0; align; u32 name count; per name: align, string;
              align; time stamp (zero: every value; else only values
              modified after it).
     reply:   u32 iteration; u32 information type; u32 attribute count; per
              attribute (as asked, those without values left out): u32
              syntax; string name; align; u32 value count; the values.
              A portion may end inside an attribute's values; the next
              portion starts with the same attribute again.
     An attribute the schema lacks is TKC_ERR_NO_SUCH_ATTRIBUTE; when no
     named attribute has a value the first portion says so
     (TKC_ERR_NO_SUCH_ATTRIBUTE). The public identity reads no values
     (TKC_ERR_NO_ACCESS).
   Value forms: a distinguished name (syntax 1) is the named entry's typed
   name relative to the tree root, without the tree's component (the tree
   root itself: empty), as UTF-16 units with terminator (no count of its
   own); a typed name (25) is u32 level, u32 interval and that name; a
   replica pointer (16, "Replica") is the server's typed full name with the
   tree (a string), align, u32 type word, u32 replica number, the referral
   as stored, align, u32 remote root ID: the form the agent's slot 97
   writes and slot 95 reads into a ring value of the reader's store (and
   the merge's target check reads up to the referral); every other
   syntax is the value as stored. The attribute "entryFlags", which
   no schema defines, reads as one text value (syntax 3): the entry flags of
   TREE_INFO_ENTRY_FLAGS in decimal. */

/* Verb 5, list the children of an entry.
     request: u32 version (2); u32 protocol flags; u32 iteration; u32 parent
              ID; u32 information flags; string relative name filter
              (empty: any; else the value, case folded); align; string class
              name filter (empty: any); time stamp (zero: every child; else
              only those modified after it).
     reply:   u32 iteration; u32 count; per child: align; the fields the
              information flags ask for. Present children only, in the
              parent's order; no external reference (a name the server
              keeps for an entry it holds no replica of). */

/* Verbs 12 (attribute definitions) and 15 (class definitions).
     request: u32 API level (0, or 2 from server version 800 on); u32
              iteration; u32 information type; boolean all definitions;
              align; u32 name count (0 with all; else 1 to 1024); per name:
              align, string.
     reply:   u32 iteration; u32 information type; u32 count; per
              definition, first: align; string name; align; u32 flags.
     Verb 12, information type 1: u32 syntax; u32 lower limit; u32 upper
              limit; data object identifier (32 bytes).
     Verb 15, information types 1, 4 and 5 (5 from server version 700
              on): data object identifier (32 bytes); type 5 only: align,
              creation and modification time stamps; five rule lists
              (superclasses, containment, naming, mandatory, optional), each:
              align, u32 count, per name: align, string; types 4 and 5: align,
              u32 template count, per template: align, string trustee's full
              name, align, string attribute name, align, u32 privileges.
     Flags go in the protocol's numbering. Attributes: 0x1 single valued,
     0x2 sized, 0x4 nonremovable, 0x8 read only, 0x10 hidden, 0x20 string,
     0x40 synchronise immediately, 0x80 public read, 0x100 server read,
     0x200 write managed, 0x400 per replica. Classes: 0x1 container, 0x2
     effective, 0x4 nonremovable, 0x8 ambiguous naming, 0x10 ambiguous
     containment, 0x20 auxiliary (API level 2 only). API level 0 carries an
     auxiliary class as older servers know it: no auxiliary bit and
     "Auxiliary Class Flag" among its optional attributes. A named definition the schema lacks is
     TKC_ERR_NO_SUCH_ATTRIBUTE (verb 12) or DS_ERR_NO_SUCH_ENTRY (15). An API
     level the server's version does not offer is TREE_ERR_BAD_API. */
#define TREE_SCHEMA_NAMES 1u
#define TREE_CLASS_TEMPLATES 4u
#define TREE_CLASS_TEMPLATES_STAMPS 5u
#define TREE_API_LEVEL_2_VERSION 800u
#define TREE_CLASS_STAMPS_VERSION 700u
enum { TREE_ERR_BAD_API = -683, TREE_ERR_ENTRY_EXISTS = -606 };

/* Verb 50, close an iteration.
     request: u32 0; u32 iteration; u32 the verb it was opened with (the
              handle alone names it). No reply. An unknown handle is 0: the
              iteration may have ended with its last portion. */

/* Verb 70, tell a server its tree's new name. No reply fields.
     request, form 2: u32 2; u32 2; the referral of a server that already
              holds the new name (wire.h layout): the receiver asks that
              server for its tree name.
     request, forms 1 and 0: u32 form; u32 0; data: the new name in the
              local code page (UTF-8) with its terminator.
   The receiver renames its tree root ("T=" and the name) and its "T"
   value, and from then on answers with the new name. The public identity
   may not (TKC_ERR_NO_ACCESS). A server below
   TREE_RENAME_REFERRAL_VERSION answers form 2 with TREE_ERR_BAD_API, one
   below TREE_RENAME_LOCAL_NAME_VERSION form 1 as well; form 0 is known to
   every server. A name that is empty, longer than 32 units or holds '.',
   '=' or '\\' is DS_ERR_INVALID; a referral that reaches no server is
   TREE_ERR_UNREACHABLE (dirclient/servers.h). */
#define TREE_RENAME_REFERRAL_VERSION 800u
#define TREE_RENAME_LOCAL_NAME_VERSION 600u
#define TREE_NAME_MAX_UNITS 32u

/* Verb 89, tree operations: u32 version (1); u32 function; the function's
   fields. A server of another version than 1 answers TREE_ERR_BAD_API; the
   public identity may ask function 8 only (TKC_ERR_NO_ACCESS).
   While a tree operation (a join or graft this server took part in) has not
   finished, the partitions it touches answer DS_ERR_BUSY to functions 1
   and 16, and the tree root's partition to function 8 as well. The target
   undoes its half when the operation is aborted (TKCAbortPartitionOperation
   at a partition it touches) or when no half of the other server follows
   in time (dirclient/treeops.h).

   Function 8, may this server's tree take another tree in:
     request: u32 1; u32 8; string the asking server's name (informational);
              align; u32 the asking tree's directory version; the asking
              server's referral; align; u32 the asking tool's version.
     reply:   u32 8; u32 result: 0 compatible; TREE_ERR_BAD_API when the
              asking version is below TREE_MERGE_MIN_VERSION or the tool's
              below TREE_MERGE_MIN_TOOL. */
#define TREE_MERGE_CHECK 8u
#define TREE_MERGE_MIN_VERSION 500u
#define TREE_MERGE_MIN_TOOL 1021019u

/* Function 1, join: a server's tree joins this server's tree. The request
   is a list of records, each opened by its kind word; the function word is
   the first record's kind (1), so the list starts right after it:
     kind 1, subordinate reference: u32 the tree root's ID on this server;
              string the partition root's relative name; align; data a
              Replica value of the joining server (wire form: type word,
              replica number, remote root ID, typed server name, referral);
              align; time stamp the partition root's creation.
     kind 2, server: string its name (informational; the Replica values
              name it); align; data its key value (the attribute of
              nickname 90); align.
     kind 4, root replica: data the joining server's Replica value for
              this tree's root partition (its type word and remote ID are
              kept, the number is this server's choice); align.
     kind 0: the end; nothing may follow.
   One record of kinds 2 and 4 each, at least one of kind 1 (the first is
   the joining server's root-most partition). Names in the values belong to
   the joining tree: its tree component is replaced by this tree's. Each
   kind 1 record becomes a child of the root holding a subordinate
   reference (state on) whose ring is the value and this server's own; the
   root's ring gets the joining server's value (state new: it turns on with
   the next synchronisation round once the joining server has joined). A
   name already held below the root is TREE_ERR_ENTRY_EXISTS and nothing is
   changed.
     reply:   u32 0; u32 A; u32 B; u32 C; time stamp T1; align; time stamp
              T2; align; data the key value of this server (nickname 90;
              empty when it holds none).
              A   the joining server's replica number in this tree's root ring
              B   this server's replica type in that ring
              C   this server's replica number in that ring
              T1  the creation stamp of this tree's root
              T2  the creation stamp of the joining server's new ring value
   The joining server passes A, B, C, T1, T2 and the key value to its
   agent's join (cia.h slot 40). */
#define TREE_MERGE_JOIN 1u
#define TREE_JOIN_SUBREF 1u
#define TREE_JOIN_SERVER 2u
#define TREE_JOIN_ROOT_REPLICA 4u
#define TREE_JOIN_END 0u

/* Function 16, graft: a one-server tree moves below a container of this
   server's tree.
     request: u32 1; u32 16; u32 the container's ID on this server; string
              the grafted root's typed full name as it will be (its parent
              part names the container); align; data the grafting server's
              Replica value of its root partition; align; time stamp that
              value's creation; align; string the grafting server's typed
              full name as it will be; align; data its key value (nickname
              90); align; time stamp that value's creation; u32 32.
     reply:   u32 0; u32 the replica number of this server's subordinate
              reference; u32 the reference value: the grafted root's entry
              ID on this server (the agent's graft, slot 98, takes it);
              string this server's typed full name; align; data its key
              value (empty when it holds none); align; time stamp that
              value's creation; string the container's typed full name;
              align.
   The grafted root becomes a child of the container of the class of
   nickname 200 (DS_ERR_NO_SUCH_ENTRY without one), rooting a partition of
   which this server holds a subordinate reference in state new; it turns
   on with the first synchronisation round after the grafting server's
   agent has grafted. The container must be present and held here with
   data; a name already held below it is TREE_ERR_ENTRY_EXISTS. */
#define TREE_MERGE_GRAFT 16u
#define TREE_GRAFT_END 32u

/* Synchronisation and schema requests. Verbs 39, 63, 78 and 92 start syncs
   that run once the request is answered, each logged in the network's sync
   log (dirclient/servers.h, TreeNetworkGetSyncLog) under its verb; their
   success says the sync was started, the log holds its result. None of
   them has reply data.

   Verb 39, request the schema: the server sends its schema partition to
   every server on its schema synchronisation list (verb 48). A receiver
   whose schema vector (nickname 39 on its schema root) was removed gets the
   whole schema again.
     request: u32 0; u32 0; u32 flags (0).

   Verb 48, control: adds a server (its entry ID on this server, the entry
   of a server object) to one of this server's lists. The lists live as
   long as the server runs.
     request: u32 0; u32 flags (0); u32 function; the function's words:
       function 16 (schema synchronisation list): u32 server ID; u32 value
                (4: the schema is sent to it with every round's schema sync)
       function 3 (authentication list): u32 server ID
     Another function is DS_ERR_INVALID. An ID that is no server object of
     this server's store is DS_ERR_NO_SUCH_ENTRY.

   Verb 63, repair the time stamps of a partition, on the holder of its
   master replica: every present entry of the partition (with flags 2 every
   present value too) gets a new modification stamp of this server, so that
   its copy wins everywhere, and the partition is sent to its ring.
     request: u32 0; u32 flags (0 or 2); u32 partition root ID.
     A server that does not hold the master replica is TREE_ERR_NOT_MASTER.

   Verb 78, synchronise a partition up to date.
     operation 2 (send): this server sends the partition to its ring.
       request: u32 0; u32 2; u32 partition root ID.
     operation 1 (receive): this server sends the partition to the named
       server of its ring, from nothing: the receiver gets every entry and
       value again whatever its vector says.
       request: u32 0; u32 1; u32 partition root ID; u32 server ID (on this
       server). TREE_ERR_IS_MASTER when the named server is this server (the
       holder of the master asks itself); DS_ERR_NO_SUCH_ENTRY when it is in
       no replica of the ring.
     A root this server holds no data of is DS_ERR_NO_SUCH_ENTRY.

   Verb 92, declare a schema epoch, on the holder of the master replica of
   the tree root: every definition of its schema gets a new stamp and the
   schema goes to every server of the tree root's ring (and of its schema
   synchronisation list). Another server answers TREE_ERR_NOT_MASTER.
     request: u32 0; u32 0.

   Verb 99, console request of another server.
     request: u32 0; u32 function; u32 flags (any); u32 8 (bytes of the
              two words that follow); u32 a; u32 b.
     function 3 (server states): every server object of this server's store
       gets "Status" a (1 down, 2 up); b is 0. Another function or a state
       other than 1 and 2 is DS_ERR_INVALID.

   Verb 114, the server's time (TKCYCPRequest, tkc.h). Answered on any
   connection, without an identity, and while the database is closed.
     request: three bytes: 0 (version); 1 (one item); 1 (the clock).
     reply:   u32 the server's clock in seconds; u32 milliseconds within the
              second; u32 the time word (its source in bits 8 to 11, the
              synchronisation flags in the others: 0x2 and 0x4 both set,
              in sync). */
#define TREE_TIME_REPLY_BYTES 12u
#define TREE_CONTROL_SCHEMA_LIST 16u
#define TREE_CONTROL_AUTH_LIST 3u
#define TREE_SYNC_RECEIVE 1u
#define TREE_SYNC_SEND 2u
#define TREE_REPAIR_ALL_VALUES 2u
#define TREE_CONSOLE_SERVER_STATES 3u
enum { TREE_ERR_IS_MASTER = -656, TREE_ERR_NOT_MASTER = -667 };
