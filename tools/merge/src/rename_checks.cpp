/*
 * Decides whether a proposed tree name may be used, and reports the reason when it may not. Each
 * check converts the UTF-8 name to Unicode for itself, so the checks share no state and none hands
 * a converted name to the next. The form is tested first, then the name is compared with the
 * agent's own tree, and the uniqueness check lists the advertised trees. Mind the results:
 * ValidTreeName gives 1 for a good name, while the other two checks give 0.
 */
#include "rename_checks.h"

#include "agentaccess/helpers.h"
#include "names.h"
#include "output.h"
#include "resources.h"
#include "treelist.h"
#include "tree/codes.h"
#include "tree/tkc.h"
#include "tree/unitext.h"

namespace graftkit {

namespace {

constexpr unsigned kMsgNameRequired = 65;
constexpr unsigned kMsgAdjacent = 98;
constexpr unsigned kMsgEnds = 104;
constexpr unsigned kMsgIllegal = 105;
constexpr unsigned kMsgSameAsLocal = 251;
constexpr unsigned kMsgLocalForm = 403;
constexpr unsigned kMsgNoNameServers = 404;
constexpr unsigned kMsgLocalFormTooLong = 767;

struct UniqueState {
  const uint16_t* name;
  bool found;
};

// Only ever sets the flag, so a later tree with another name cannot undo a match.
int UniqueTreesToCB(int32_t, const TKCListItem* item, void* user) {
  auto* state = static_cast<UniqueState*>(user);
  if (item->name != nullptr && DSuniicmp(item->name, state->name) == 0) state->found = true;
  return 0;
}

// Underscore and space count as the same character here, so "A_ B" is refused as adjacent just
// like "A__B".
bool Blank(uint16_t c) { return c == u'_' || c == u' '; }

// What a tree's name may not hold: the delimiters of a full name, the
// escape, and control characters. The agent's rename refuses them too.
bool Illegal(uint16_t c) { return c == u'.' || c == u'=' || c == u'\\' || c < 0x20; }

// The 0 is ValidTreeName's "refused", not a success code.
int Refuse(publishMsg* channel, unsigned message) {
  LocalAlert(*channel, message, true, nullptr);
  return 0;
}

}  // namespace

int ValidTreeName(publishMsg* channel, const char* newName) {
  uint16_t name[kTreeNameUnicodeBytes / 2] = {0};
  int size = kTreeNameUnicodeBytes;
  if (utf8ToUnicodeNewTreeName(channel, newName, &size, name) != 0) return 0;
  if (name[0] == 0) return Refuse(channel, kMsgNameRequired);
  size_t n = 0;
  for (; name[n] != 0; ++n) {
    if (n > 0 && Blank(name[n]) && Blank(name[n - 1])) return Refuse(channel, kMsgAdjacent);
  }
  // The empty name was refused above, so n is at least 1 and name[n - 1] is inside the array.
  if (Blank(name[0]) || Blank(name[n - 1])) return Refuse(channel, kMsgEnds);
  for (size_t i = 0; i < n; ++i) {
    if (Illegal(name[i])) return Refuse(channel, kMsgIllegal);
  }
  return 1;
}

int CmnRenameValidateInputParameters(const char* newName, publishMsg* channel) {
  if (!ValidTreeName(channel, newName)) return -1;
  uint16_t name[kTreeNameUnicodeBytes / 2] = {0};
  int size = kTreeNameUnicodeBytes;
  if (utf8ToUnicodeNewTreeName(channel, newName, &size, name) != 0) return -1;
  // Case is ignored, so changing only the case of the present name is refused too.
  if (DSuniicmp(name, GetAgentTree()) == 0) {
    LocalAlert(*channel, kMsgSameAsLocal, true, nullptr);
    return -1;
  }
  return 0;
}

int VerifyUniqueTreeName(publishMsg* channel, const char* newName) {
  uint16_t name[kTreeNameUnicodeBytes / 2] = {0};
  int size = kTreeNameUnicodeBytes;
  if (utf8ToUnicodeNewTreeName(channel, newName, &size, name) != 0) {
    grfSetAbortOperation(1);
    return 1;
  }
  // The agent keeps the tree's name in its local form: a name that does not
  // fit there could not be served after the rename.
  char local[kTreeNameLocalBytes] = {0};
  // The buffer size counts the terminator, which is why the message gives one less as the longest
  // name.
  if (int st = CUnicodeToLocal(0, name, sizeof local, local)) {
    if (st == DS_ERR_BUFFER_TOO_SMALL) {
      xmitTool2(*channel, kMsgLocalFormTooLong, "d", kTreeNameLocalBytes - 1);
    } else {
      TellError(*channel, st, kMsgLocalForm, false);
    }
    grfSetAbortOperation(1);
    return 1;
  }
  UniqueState state{name, false};
  int st = ListAdvertisedTrees(UniqueTreesToCB, &state);
  if (st != 0) {
    TellError(*channel, st, kMsgNoNameServers, false);
    grfSetAbortOperation(1);
    return 1;
  }
  return state.found ? 1 : 0;
}

}  // namespace graftkit
