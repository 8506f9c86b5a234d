// The seven methods as one table, in the order of registration and
// dispatch, with the parameters each handler reads in its order.
#include <cstddef>
#include <cstring>

#include "check_phase.h"
#include "graft_check.h"
#include "graft_phase.h"
#include "merge_phase.h"
#include "rename.h"
#include "resources.h"
#include "tool.h"
#include "tvregistration/table.h"

namespace graftkit {

namespace {

// Goes into GRF_TAG with this file's LocalFree, as 43 does for the merge body's calls.
constexpr unsigned kMethodsFile = 44;

// Expands to two initialisers, the field's offset and its size, so a row says where in the
// THLSData block its value belongs. Rows with 0, 0 name no field.
#define GRAFTKIT_FIELD(field) offsetof(THLSData, field), sizeof(THLSData::field)

// In this and the following rows, true in the fourth place comes with a failure text and false
// with nullptr; keep the two in step.
constexpr Parameter kConnection{"Connection", 0, 0, true, "failed to get connID"};
constexpr Parameter kXclude{"GRAFTOR:Xclude", 0, 0, false, nullptr};
constexpr Parameter kUser{"GRAFTOR:user", GRAFTKIT_FIELD(sourceUserDN), false, nullptr};
constexpr Parameter kUserPassword{"GRAFTOR:userPassword", GRAFTKIT_FIELD(sourceUserPW), false,
                                  nullptr, true};
constexpr Parameter kNewTreeName{"GRAFTOR:newTreeName", GRAFTKIT_FIELD(newTreeName), true,
                                 "failed to get the new tree name."};
// Shares sourceUserDN with kUser, as the two password rows share sourceUserPW. No method lists
// both names, so one request cannot fill the field twice.
constexpr Parameter kSourceUser{"GRAFTOR:sourceTreeUser", GRAFTKIT_FIELD(sourceUserDN), false,
                                nullptr};
constexpr Parameter kSourcePassword{"GRAFTOR:sourceTreeUserPassword",
                                    GRAFTKIT_FIELD(sourceUserPW), false, nullptr, true};
constexpr Parameter kTargetTree{"GRAFTOR:targetTreeName", GRAFTKIT_FIELD(targetTreeName), true,
                                "failed to get target tree name."};
constexpr Parameter kTargetUser{"GRAFTOR:targetTreeUser", GRAFTKIT_FIELD(targetUserDN), true,
                                "failed to get target tree user name."};
constexpr Parameter kTargetPassword{"GRAFTOR:targetTreeUserPassword",
                                    GRAFTKIT_FIELD(targetUserPW), true,
                                    "failed to get target user password.", true};
constexpr Parameter kContainer{"GRAFTOR:targetTreeContainer", GRAFTKIT_FIELD(targetContainerName),
                               true, "failed to get target tree container."};

#undef GRAFTKIT_FIELD

// Order matters: this list takes the connection first, the other five take it last. kXclude is
// only in the lists of the three methods that make the change, not in those of the checks.
constexpr Parameter kPrepareRenameItems[] = {kConnection, kUser, kUserPassword, kNewTreeName};
constexpr Parameter kRenameItems[] = {kUser, kUserPassword, kNewTreeName, kXclude, kConnection};
constexpr Parameter kPrepareMergeItems[] = {kSourceUser, kSourcePassword, kTargetTree,
                                       kTargetUser, kTargetPassword, kConnection};
constexpr Parameter kMergeItems[] = {kSourceUser,     kSourcePassword, kTargetTree, kTargetUser,
                                kTargetPassword, kXclude,         kConnection};
// The graft lists are the merge lists plus kContainer, placed straight after the target password.
constexpr Parameter kPrepareGraftItems[] = {kSourceUser,     kSourcePassword, kTargetTree, kTargetUser,
                                       kTargetPassword, kContainer,      kConnection};
constexpr Parameter kGraftItems[] = {kSourceUser,     kSourcePassword, kTargetTree, kTargetUser,
                                kTargetPassword, kContainer,      kXclude,     kConnection};

// Each list closes with kMsgEnd, which must stay last when a number is added.
constexpr unsigned kPreparedRename[] = {256, 737, kMsgEnd};
constexpr unsigned kPreparedMerge[] = {739, kMsgEnd};
constexpr unsigned kMerged[] = {740, kMsgEnd};
constexpr unsigned kPreparedGraft[] = {741, kMsgEnd};
constexpr unsigned kGrafted[] = {742, kMsgEnd};

// Each row's phase is named after its method's worker: the frame around it
// (worker.cpp) is one for all six.
int grfPrepareForRenameTree(THLSData& block, publishMsg& channel) {
  // The context goes by address, so the check works on the block's own sourceContext and not on a
  // copy.
  return prepareForRenameTree(block.newTreeName, &block.sourceContext, &channel);
}

int grfRenameTree(THLSData& block, publishMsg& channel) {
  return CmnDoRename(block.newTreeName, &block.sourceContext, &channel);
}

// The block stays unnamed because the check takes only the channel. DoMergeProc runs this same
// check first, so a merge does not rely on an earlier request for it.
int grfPrepareForMergeTree(THLSData&, publishMsg& channel) {
  return prepareForMergeTree(&channel);
}

// The check-only request keeps nothing of the check: the chosen server's
// name goes with it.
int grfPrepareForGraftTree(THLSData&, publishMsg& channel) {
  // Null at the start, so the free below never gets an uninitialised pointer if the check returns
  // without setting a name.
  char* serverName = nullptr;
  const int result = prepareForGraftTree(&channel, &serverName);
  // Runs whatever the check returned; the result is already held in its own variable.
  LocalFree(serverName, GRF_TAG(kMethodsFile));
  return result;
}

int grfGraftTree(THLSData&, publishMsg& channel) { return DoGraftProc(&channel); }

// DoMergeProc reports its outcomes itself and returns -1 even after a completed merge, so this
// result does not tell success from failure.
int grfMergeTree(THLSData&, publishMsg& channel) { return DoMergeProc(&channel); }

// Names stand without kMethodPrefix, which the lookup and the subscription add. Subscription walks
// this table, so a new row is subscribed without a change there. RenameTree has an empty message
// list, and only GraftTree sets the last flag.
constexpr Method kMethods[] = {
    {"PrepareForRenameTree", kPrepareRenameItems, "grfPrepareForRenameTree",
     "kastrin.tulvane.graftor.PrepareForRenameTreeProgress", grfPrepareForRenameTree,
     kPreparedRename},
    {"RenameTree", kRenameItems, "grfRenameTree", "kastrin.tulvane.graftor.RenameTreeProgress",
     grfRenameTree, {}},
    {"PrepareForMergeTree", kPrepareMergeItems, "grfPrepareForMergeTree",
     "kastrin.tulvane.graftor.PrepareForMergeTreeProgress", grfPrepareForMergeTree,
     kPreparedMerge},
    {"MergeTree", kMergeItems, "grfMergeTree", "kastrin.tulvane.graftor.MergeTreeProgress",
     grfMergeTree, kMerged},
    {"PrepareForGraftTree", kPrepareGraftItems, "grfPrepareForGraftTree",
     "kastrin.tulvane.graftor.PrepareForGraftTreeProgress", grfPrepareForGraftTree,
     kPreparedGraft},
    {"GraftTree", kGraftItems, "grfGraftTree", "kastrin.tulvane.graftor.GraftTreeProgress",
     grfGraftTree, kGrafted, true},
};

// Not a row of the table, so it is subscribed separately in module.cpp, which spells the same text
// again; change both together.
constexpr const char* kCancel = "cancelOperation";

}  // namespace

// The span views a constant array with static storage, so rows and pointers to them stay valid
// while the module is loaded.
std::span<const Method> Methods() { return kMethods; }

const Method* MethodByAction(const char* action) {
  return tvreg::RowByAction(Methods(), kMethodPrefix, action);
}

bool IsCancel(const char* action) {
  const size_t prefix = std::strlen(kMethodPrefix);
  // The null test must come first, since strncmp needs a real string. A matching prefix proves
  // that action + prefix still lies inside the string, and strcmp then wants the whole rest equal:
  // the prefix with "cancelOperation" passes, with "cancelOperation2" it does not.
  return action != nullptr && std::strncmp(action, kMethodPrefix, prefix) == 0 &&
         std::strcmp(action + prefix, kCancel) == 0;
}

}  // namespace graftkit
