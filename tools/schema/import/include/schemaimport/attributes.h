// Import of a remote server's attribute definitions into the local schema,
// and the progress lines that show a changed flag word or object
// identifier.
//
// The reads parse replies of a server of another tree: every count and
// length is checked against the bytes left before anything is allocated
// (-635), a name must end within its 66 bytes (-635), an object identifier
// within 32 (-641).
//
// Thread-safety: runs on the schema tool's single worker; takes and
// releases the agent lock inside.
#pragma once
#include <cstdint>

inline constexpr int kImportBadReply = -635;
inline constexpr int kImportOIDTooLong = -641;
inline constexpr int kImportSyntaxConflict = -699;
inline constexpr unsigned int kRemoteNameBytes = 66;

// One remote attribute definition and, after the comparison, its merge
// with the local one.
struct ATTRCOMP {
  ATTRCOMP* next;
  uint32_t flags;       // local flag bits; after the comparison the merged flags
  uint32_t attrsMatch;  // change bits below
  unsigned short name[kRemoteNameBytes / 2];
  unsigned char oid[32];
  uint32_t syntax, lower, upper;
};
enum : uint32_t {
  kAttrNew = 0x1,
  kAttrFlags = 0x8,
  kAttrLower = 0x10,
  kAttrUpper = 0x20,
  kAttrOID = 0x40
};

struct FLAGDEFS {
  uint32_t flag;
  uint32_t message;
};
// 32 pairs and the {0, 0} end.
extern const FLAGDEFS schemaFlagDefs[33];
// Message IDs of the syntax display texts, by syntax ID.
extern const int syntaxNames[28];
// The display text of a syntax (message 119 for one beyond the table).
int SyntaxMessage(uint32_t syntax);

// The tool's message texts (UTF-16) by number, for the progress lines that
// are built from several texts. Null (the start): no texts, such a line
// goes out empty.
using ImportMessageTextFn = const unsigned short* (*)(int message);
void SetImportMessageText(ImportMessageTextFn fn);

int MergeAttrDefinitions(int32_t context);
// Reads the remote definitions (all with allNames, else those of the
// `count` records of `names`) into a new list, the reply's last first. On
// failure the partial list is freed and *list is null.
int BuildRemoteAttrList(int32_t context, int allNames, int count, const ATTRCOMP* names,
                        ATTRCOMP** list);
// One reply page of the attribute read: its iteration handle, and its
// entries put at the head of *list (records already there are kept; on
// failure those of this page that were read stay too, the caller frees).
int ParseAttrReplyPage(const char* reply, uint32_t length, uint32_t* handle, ATTRCOMP** list);
int MarkAttrModifications(unsigned int localVersion, ATTRCOMP* list);
void FreeAttrList(ATTRCOMP* list);
int isInUniArray(const unsigned short* name, const unsigned short* const* names, int n);
void DisplayFlags(uint32_t flags, const FLAGDEFS* table);
void DisplayInHex(int n, const unsigned char* bytes);
