// The merge tool's registration document as one table, in the order of the
// method table. The DTD texts are given literally: the tool has always sent
// them with blanks between some declarations, and clients match them.
#include "registration.h"

#include <span>

#include "tool.h"
#include "tvregistration/table.h"

namespace graftkit {

namespace {

using tvreg::EventRow;
using tvreg::OptionRow;

// A method's options are the first ones of its family's list, in order;
// only MergeTree leaves the container out before "x".
constexpr OptionRow kRenameOptions[] = {
    {'u', "Optional", 730, "user"},
    {'p', "Optional", 731, "userPassword"},
    {'n', "Mandatory", 716, "newTreeName"},
    {'x', "Novalue", 759, "Xclude"},
};
// kMergeCheck and kGraftCheck take rows from the front by count and kMergeRows picks them by
// index, so a row inserted or moved here changes what those methods register without a compile
// error.
constexpr OptionRow kGraftOptions[] = {
    {'u', "Optional", 720, "sourceTreeUser"},
    {'p', "Optional", 721, "sourceTreeUserPassword"},
    {'T', "Mandatory", 722, "targetTreeName"},
    {'U', "Mandatory", 723, "targetTreeUser"},
    {'P', "Mandatory", 724, "targetTreeUserPassword"},
    {'C', "Mandatory", 728, "targetTreeContainer"},
    {'x', "Novalue", 759, "Xclude"},
};
// Indexes 0 to 4 and then 6 skip row 5, targetTreeContainer. A span covers neighbouring rows only,
// so this selection needs an array of its own.
constexpr OptionRow kMergeRows[] = {kGraftOptions[0], kGraftOptions[1], kGraftOptions[2],
                                    kGraftOptions[3], kGraftOptions[4], kGraftOptions[6]};
// Three rows stop before Xclude, leaving user, userPassword and newTreeName.
constexpr std::span<const OptionRow> kRenameCheck(kRenameOptions, 3);
constexpr std::span<const OptionRow> kRenameRows(kRenameOptions);
// Five rows end at targetTreeUserPassword, before the container.
constexpr std::span<const OptionRow> kMergeCheck(kGraftOptions, 5);
// Six rows take in targetTreeContainer and still stop before Xclude.
constexpr std::span<const OptionRow> kGraftCheck(kGraftOptions, 6);
constexpr std::span<const OptionRow> kGraftRows(kGraftOptions);

// The params list must name the same parameters in the same order as the option rows paired with
// it in kEvents, here kRenameCheck. Nothing derives one from the other, so a new option has to be
// added in both places.
constexpr const char* kDtdRenameCheck =
    "<!ELEMENT params (GRAFTOR:user, GRAFTOR:userPassword, GRAFTOR:newTreeName)>"
    "<!ELEMENT GRAFTOR:user (#PCDATA)><!ELEMENT GRAFTOR:userPassword (#PCDATA)>"
    "<!ELEMENT GRAFTOR:newTreeName (#PCDATA)>";
constexpr const char* kDtdRename =
    "<!ELEMENT params (GRAFTOR:user, GRAFTOR:userPassword, GRAFTOR:newTreeName, GRAFTOR:Xclude)>"
    "<!ELEMENT GRAFTOR:user (#PCDATA)><!ELEMENT GRAFTOR:userPassword (#PCDATA)>"
    "<!ELEMENT GRAFTOR:newTreeName (#PCDATA)><!ELEMENT GRAFTOR:Xclude (#PCDATA)>";
// Adjacent literals are joined with nothing between them, so a blank at the end of a source line
// is part of the text sent. So is the blank before the closing parenthesis of params.
constexpr const char* kDtdMergeCheck =
    "<!ELEMENT params (GRAFTOR:sourceTreeUser, GRAFTOR:sourceTreeUserPassword, "
    "GRAFTOR:targetTreeName, GRAFTOR:targetTreeUser, GRAFTOR:targetTreeUserPassword )> "
    "<!ELEMENT GRAFTOR:sourceTreeUser (#PCDATA)> <!ELEMENT GRAFTOR:sourceTreeUserPassword "
    "(#PCDATA)> <!ELEMENT GRAFTOR:targetTreeName (#PCDATA)> <!ELEMENT GRAFTOR:targetTreeUser "
    "(#PCDATA)> <!ELEMENT GRAFTOR:targetTreeUserPassword (#PCDATA)>";
// The Xclude declaration follows the one before it without a blank, unlike the other declarations
// in this text.
constexpr const char* kDtdMerge =
    "<!ELEMENT params (GRAFTOR:sourceTreeUser, GRAFTOR:sourceTreeUserPassword, "
    "GRAFTOR:targetTreeName, GRAFTOR:targetTreeUser, GRAFTOR:targetTreeUserPassword, "
    "GRAFTOR:Xclude)> <!ELEMENT GRAFTOR:sourceTreeUser (#PCDATA)> <!ELEMENT "
    "GRAFTOR:sourceTreeUserPassword (#PCDATA)> <!ELEMENT GRAFTOR:targetTreeName (#PCDATA)> "
    "<!ELEMENT GRAFTOR:targetTreeUser (#PCDATA)> <!ELEMENT GRAFTOR:targetTreeUserPassword "
    "(#PCDATA)><!ELEMENT GRAFTOR:Xclude (#PCDATA)>";
constexpr const char* kDtdGraftCheck =
    "<!ELEMENT params (GRAFTOR:sourceTreeUser, GRAFTOR:sourceTreeUserPassword, "
    "GRAFTOR:targetTreeName, GRAFTOR:targetTreeUser, GRAFTOR:targetTreeUserPassword, "
    "GRAFTOR:targetTreeContainer)> <!ELEMENT GRAFTOR:sourceTreeUser (#PCDATA)> <!ELEMENT "
    "GRAFTOR:sourceTreeUserPassword (#PCDATA)> <!ELEMENT GRAFTOR:targetTreeName (#PCDATA)> "
    "<!ELEMENT GRAFTOR:targetTreeUser (#PCDATA)> <!ELEMENT GRAFTOR:targetTreeUserPassword "
    "(#PCDATA)> <!ELEMENT GRAFTOR:targetTreeContainer (#PCDATA)>";
// The container comes before Xclude, the order kGraftRows has.
constexpr const char* kDtdGraft =
    "<!ELEMENT params (GRAFTOR:sourceTreeUser, GRAFTOR:sourceTreeUserPassword, "
    "GRAFTOR:targetTreeName, GRAFTOR:targetTreeUser, GRAFTOR:targetTreeUserPassword, "
    "GRAFTOR:targetTreeContainer, GRAFTOR:Xclude)> <!ELEMENT GRAFTOR:sourceTreeUser (#PCDATA)> "
    "<!ELEMENT GRAFTOR:sourceTreeUserPassword (#PCDATA)> <!ELEMENT GRAFTOR:targetTreeName "
    "(#PCDATA)> <!ELEMENT GRAFTOR:targetTreeUser (#PCDATA)> <!ELEMENT "
    "GRAFTOR:targetTreeUserPassword (#PCDATA)> <!ELEMENT GRAFTOR:targetTreeContainer "
    "(#PCDATA)><!ELEMENT GRAFTOR:Xclude (#PCDATA)>";

// Rename, merge and graft have two rows each, one that prepares and one that runs; the preparing
// row takes the option span and the DTD without Xclude. In these six rows the progress name is the
// method's name followed by Progress. cancelOperation takes no options, has a null progress name
// and leaves its last fields at their defaults.
constexpr EventRow kEvents[] = {
    {"PrepareForRenameTree", "ONLINE", "Public", "pr", 760, 715, false, kRenameCheck, {}, {},
     "PrepareForRenameTreeProgress", {}, ",", kDtdRenameCheck},
    {"RenameTree", "ONLINE", "Public", "r", 714, 717, false, kRenameRows, {}, {},
     "RenameTreeProgress", {}, ",", kDtdRename},
    {"PrepareForMergeTree", "ONLINE", "Public", "pm", 761, 719, false, kMergeCheck, {}, {},
     "PrepareForMergeTreeProgress", {}, ",", kDtdMergeCheck},
    {"MergeTree", "ONLINE", "Public", "m", 718, 725, false, kMergeRows, {}, {},
     "MergeTreeProgress", {}, ",", kDtdMerge},
    {"PrepareForGraftTree", "ONLINE", "Public", "pg", 762, 727, false, kGraftCheck, {}, {},
     "PrepareForGraftTreeProgress", {}, ",", kDtdGraftCheck},
    {"GraftTree", "ONLINE", "Public", "g", 726, 729, false, kGraftRows, {}, {},
     "GraftTreeProgress", {}, ",", kDtdGraft},
    {"cancelOperation", "ONLINE", "Public", "cancel", 0, 733, false, {}, {}, {}, nullptr},
};

constexpr tvreg::ToolTable kTool{kOwnerName,    "graftor",  "1.1",       713,
                                 kMethodPrefix, "GRAFTOR:", kMessageTag, kEvents};

}  // namespace

// The table has static storage, so the reference stays valid for the whole run.
const tvreg::ToolTable& RegistrationTable() { return kTool; }

tvreg::Tool BuildRegistration() { return tvreg::BuildTool(kTool); }

// The built document is local and gone when this returns; the caller keeps just the handle.
uint64_t graftkitRegisterTool() {
  tvreg::Tool tool = BuildRegistration();
  return tool.registerMe();
}

}  // namespace graftkit
