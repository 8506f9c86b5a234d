// The backup tool's registration document as one table: methods in their
// order of registration, their option sets and parameter DTDs.
#include "tool.h"
#include "tvregistration/table.h"

namespace vaultkit {

namespace {

using tvreg::DtdItem;
using tvreg::EventRow;
using tvreg::OptionRow;

// A letter has meaning only within its own table: 'o' is noOpenBackup here but
// openDatabaseAfterRestore in kOptRestore. The full, incremental and cold rows share "backupType".
// Strings such as "od" on coldBackup hold letters of this same table, so changing a letter means
// changing them too. The log name is relative: with "q7r.backup.dir" at /b, ConfinePath resolves
// "vaultine.log" from /b/vaultine.log.
constexpr OptionRow kOptBackup[] = {
    {'f', "Mandatory", 1, "backupFileName"},
    {'l', "Mandatory", 5, "logFileName", nullptr, nullptr, "vaultine.log"},
    {'e', "Optional", 8, "backupVESKFiles"},
    {'s', "Optional", 2, "backupSize"},
    {'u', "Optional", 12, "includeFileName"},
    {'w', "Novalue", 49, "overwriteBackupFile"},
    {'t', "Novalue", 11, "backupStreamFiles", nullptr, nullptr, "present"},
    {'b', "Novalue", 35, "fullBackup", "backupType", nullptr, "present"},
    {'i', "Novalue", 4, "incrementalBackup", "backupType"},
    {'c', "Novalue", 6, "coldBackup", "backupType", "od", nullptr, false, 32},
    {'o', "Novalue", 9, "noOpenBackup", nullptr, "d"},
    {'d', "Novalue", 10, "disableBackup"},
    {'a', "Novalue", 65, "deleteOldRflFiles"},
};

// 'u' is a plain switch here, while the backup's 'u' takes the include list's name. The string
// "daonvks" on restoreDIB covers each other letter of this table except f, l, e and u.
constexpr OptionRow kOptRestore[] = {
    {'f', "Mandatory", 1, "backupFileName"},
    {'l', "Mandatory", 5, "logFileName", nullptr, nullptr, "vaultine.log"},
    {'e', "Optional", 20, "restoreVESKFiles"},
    {'d', "Optional", 16, "rflDirName"},
    {'u', "Novalue", 18, "restoreIncludeFiles", nullptr, nullptr, "present"},
    {'r', "Novalue", 26, "restoreDIB", nullptr, "daonvks", "present"},
    {'a', "Novalue", 27, "activateDIBafterVerify", nullptr, nullptr, "present"},
    {'o', "Novalue", 23, "openDatabaseAfterRestore"},
    {'n', "Novalue", 24, "noVerifyRestore", nullptr, nullptr, nullptr, true},
    {'v', "Novalue", 25, "overrideRestore", nullptr, "k", nullptr, true},
    {'k', "Novalue", 29, "removeLockout", nullptr, nullptr, nullptr, true},
    {'s', "Novalue", 30, "donotResetRFL"},
};

// No row names a set, so the request's set name can stay empty, which RunJob hands to the engine
// as null.
constexpr OptionRow kOptAdvanced[] = {
    {'l', "Mandatory", 5, "logFileName", nullptr, nullptr, "vaultine.log"},
    {'o', "Novalue", 23, "openDatabaseAfterRestore"},
    {'n', "Novalue", 22, "verifyFailedDatabase", nullptr, nullptr, nullptr, true},
    {'v', "Novalue", 25, "overrideRestore", nullptr, nullptr, nullptr, true},
    {'m', "Novalue", 28, "removeRestoredDIB", nullptr, nullptr, nullptr, true},
    {'k', "Novalue", 29, "removeLockout", nullptr, nullptr, nullptr, true},
};

// Case matters: 'L' starts and 'l' stops the roll-forward log, and 'T' and 't' do the same for the
// stream. Here 'l' is not the log file as in the other tables.
constexpr OptionRow kOptConfig[] = {
    {'L', "Novalue", 41, "startRFL", "RFL", "Tt"},
    {'l', "Novalue", 42, "stopRFL", "RFL"},
    {'T', "Novalue", 43, "startStream", "Stream"},
    {'t', "Novalue", 44, "stopStream", "Stream"},
    {'r', "Optional", 45, "rflDirectory"},
    {'n', "Optional", 46, "minimumRFLSize"},
    {'m', "Optional", 47, "maximumRFLSize"},
    {'s', "Novalue", 48, "startNewRFL"},
};

// Holds the same names as kOptBackup in another order, so an option added there needs its item
// here. The flag is true exactly for the "Novalue" options and false for those that carry a value.
constexpr DtdItem kDtdBackup[] = {
    {"deleteOldRflFiles", true}, {"backupFileName", false},   {"backupSize", false},
    {"overwriteBackupFile", true}, {"incrementalBackup", true}, {"fullBackup", true},
    {"logFileName", false},       {"coldBackup", true},         {"noOpenBackup", true},
    {"disableBackup", true},      {"backupStreamFiles", true},  {"includeFileName", false},
    {"backupVESKFiles", false},
};

// tempDir is the one item without an option letter in kOptRestore.
constexpr DtdItem kDtdRestore[] = {
    {"backupFileName", false},     {"logFileName", false},
    {"rflDirName", false},         {"restoreIncludeFiles", true},
    {"openDatabaseAfterRestore", true}, {"noVerifyRestore", true},
    {"overrideRestore", true},     {"restoreDIB", true},
    {"activateDIBafterVerify", true}, {"removeLockout", true},
    {"donotResetRFL", true, true}, {"restoreVESKFiles", false},
    // The directory the restore's temporary files go to: read by the
    // handler, so registered, as every item a method takes is.
    {"tempDir", false},
};

constexpr DtdItem kDtdAdvanced[] = {
    {"logFileName", false},     {"openDatabaseAfterRestore", true}, {"overrideRestore", true},
    {"removeRestoredDIB", true}, {"removeLockout", true},           {"verifyFailedDatabase", true},
};

// Three items carry a value, the directory and the two sizes; the other five are switches.
constexpr DtdItem kDtdConfig[] = {
    {"startRFL", true},        {"stopRFL", true},         {"startStream", true},
    {"stopStream", true},      {"rflDirectory", false},   {"minimumRFLSize", false},
    {"maximumRFLSize", false}, {"startNewRFL", true},
};

// Used by the four rows that have parameters; getConfiguration and cancelOperation leave it off.
constexpr const char* kSeparator = ", ";

// Names are given without kMethodPrefix. The three job rows name "Status", the last part of
// kStatusMethod, on which the workers publish. Subscriptions come from eventList(), not from here,
// so a new method needs a row in both.
constexpr EventRow kEvents[] = {
    {"performBackup", "OFFLINE", "Backup", "backup", 36, 7, false, kOptBackup, {}, {}, "Status",
     kDtdBackup, kSeparator},
    {"performRestore", "OFFLINE", "Restore", "restore", 37, 14, false, kOptRestore, {}, {},
     "Status", kDtdRestore, kSeparator},
    {"advancedRestore", "OFFLINE", "AdvancedRestore", "restadv", 38, 31, true, kOptAdvanced, {},
     {}, "Status", kDtdAdvanced, kSeparator},
    {"getConfiguration", "ONLINE", "Backup Configuration", "getconfig", 39, 33, false, {}, {}, {},
     nullptr},
    {"setConfiguration", "ONLINE", "Backup Configuration", "setconfig", 40, 34, false, kOptConfig,
     {}, {}, nullptr, kDtdConfig, kSeparator},
    // Cancels whatever job runs, whoever started it: the caller already
    // holds the task "BackupRestoreCancel".
    {"cancelOperation", "OFFLINE", "BackupRestoreCancel", "cancel", 39, 21, false, {}, {}, {},
     nullptr},
};

constexpr tvreg::ToolTable kTool{kOwnerName,    "backup",     "1.1",      15,
                                 kMethodPrefix, "VAULTINE:", kMessageTag, kEvents};

}  // namespace

// The table is a compile-time constant, so the reference stays valid and can be read from several
// threads without a lock.
const tvreg::ToolTable& RegistrationTable() { return kTool; }

uint64_t vaultkitRegisterTool() {
  // registerMe logs the registration under the owner's name.
  tvreg::Tool tool = tvreg::BuildTool(kTool);
  // The tool object ends with this call; only the returned number outlives it.
  return tool.registerMe();
}

}  // namespace vaultkit
