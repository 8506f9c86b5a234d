/*
 * Holds the engine's built-in English texts and the mapping from error codes to them. The same
 * table serves two readers: the language library, which gets it registered as a whole, and the
 * English fallback, which picks single texts by number. Codes are handled in two ways: the
 * engine's own become message numbers, while certain directory codes have a fixed text outside the
 * table.
 */
#include "messages.h"

namespace vault {
namespace {

// A text's index is its message number, with a null entry before the first and after the last,
// hence the + 2. Inserting a text in the middle would renumber those after it. The conversions
// must suit the arguments callers pass: 73 and 74 take one string. Bracketed positions must rise
// from left to right, because the English fallback drops them and takes the arguments in the order
// written. Texts 43 to 71 are also reached from error codes, without arguments, and so must stay
// free of conversions.
const char* const kTexts[kMessageCount + 2] = {
    nullptr,
    /* 1 */ "Starting database backup...",
    /* 2 */ "Database backup finished",
    /* 3 */ "Completion time %02d[1]:%02d[2]:%02d[3]",
    /* 4 */ "Backup completed successfully",
    /* 5 */ "Restore completed successfully",
    /* 6 */ "Backup started: %s[1]",
    /* 7 */ "Backup file name: %s[1]",
    /* 8 */ "Starting new file: %s[1]",
    /* 9 */ "Server name: %s[1]",
    /* 10 */ "Current Roll Forward Log: %s[1]",
    /* 11 */ "DS Version: %d[1]",
    /* 12 */ "Backup ID: %s[1]",
    /* 13 */ "Unable to collect header information",
    /* 14 */ "Backing up security file: %s[1]",
    /* 15 */ "Backup of file %s[1] failed!  Err = %d[2]",
    /* 16 */ "Backing up file: %s[1]",
    /* 17 */ "Starting database restore...",
    /* 18 */ "Restore started: %s[1]",
    /* 19 */ "Restore file name: %s[1]",
    /* 20 */ "Database restore finished",
    /* 21 */ "Log file name: %s[1]",
    /* 22 */ "Please enter the name of the next incremental file with ID %s[1] \nor leave blank to "
             "proceed without processing any more incremental files",
    /* 23 */ "Warning! Not processing roll forward logs!",
    /* 24 */ "Opening log: %s[1]",
    /* 25 */ "Warning! No incremental file is specified!",
    /* 26 */ "%d[1] Warnings!",
    /* 27 */ "%d[1] Errors!",
    /* 28 */ "No such attribute: \"%s[1]\"",
    /* 29 */ "Unable to open file %s[1].  \nPlease enter the file name with incremental ID %s[2] "
             "\nor leave blank to proceed without processing any more incremental files",
    /* 30 */ "Restoring file %s[1]",
    /* 31 */ "%s[1] is not the next incremental file.  \nDo you wish to enter another one?",
    /* 32 */ "The file %s[1] has a corrupt header.  \nPlease enter the file name with incremental "
             "ID %s[2] \nor leave blank to proceed without processing any more incremental files",
    /* 33 */ "%s[1] is not the next incremental file.  \nPlease enter the file name with "
             "incremental ID %s[2] \nor leave blank to proceed without processing any more "
             "incremental files",
    /* 34 */ "Error!: %d[1]",
    /* 35 */ "Warning!: %d[1]",
    /* 36 */ "The file %s[1] already exists.  Do you want to overwrite?",
    /* 37 */ "Unable to open log file: %s[1]",
    /* 38 */ "%d[1] Warning!",
    /* 39 */ "%d[1] Error!",
    /* 40 */ "Backup type: Full",
    /* 41 */ "Backup type: Incremental",
    /* 42 */ "No message available",
    /* 43 */ "Unable to write to log file!",
    /* 44 */ "Unable to open log file!",
    /* 45 */ "Out of Memory!",
    /* 46 */ "Invalid parameters!",
    /* 47 */ "Unable to open backup file!",
    /* 48 */ "Unable to write to backup file!",
    /* 49 */ "Incomplete backup!",
    /* 50 */ "Unable to open VESK directory!",
    /* 51 */ "Unable to open include file!",
    /* 52 */ "Incorrect API version!",
    /* 53 */ "",
    /* 54 */ "",
    /* 55 */ "Backup process busy!",
    /* 56 */ "Unable to open restore file!",
    /* 57 */ "Corrupt header data!",
    /* 58 */ "No such attribute!",
    /* 59 */ "Insufficient buffer!",
    /* 60 */ "Search not found!",
    /* 61 */ "Incorrect file!",
    /* 62 */ "Backup module unloading!",
    /* 63 */ "Backup/Restore operation canceled!",
    /* 64 */ "Incorrect incremental file!",
    /* 65 */ "Backup file already exists!",
    /* 66 */ "The roll forward log directory specified does not contain any logs!",
    /* 67 */ "Invalid directory!",
    /* 68 */ "Cannot read the VESK configuration file!",
    /* 69 */ "Recursion limit has been reached!",
    /* 70 */ "Incomplete write while writing to file!",
    /* 71 */ "Verification failed.  Please see log file.",
    /* 72 */ "Warning! Roll forward logs have been turned off and reset to the default location",
    /* 73 */ "VESK BACKUP: \"%s[1]\"",
    /* 74 */ "VESK RESTORE: \"%s[1]\"",
    /* 75 */ "Delete old roll forward log files in current RFL directory",
    /* 76 */ "Please take full backup along with VESK backup and stream files backup in XRV "
             "enabled server. Full backup is failing with flags : %d[1]",
    nullptr};

// The module name has to equal the one used for registering the table and for opening LangHandle's
// session, or lookups would not find these texts.
const VerbMessageTable kTable{"vaultcore", "2.0", "en", "", kMessageCount, kTexts};

}  // namespace

// Points at static data, which callers must neither free nor change.
const VerbMessageTable* BuiltInTable() { return &kTable; }

// Never null: a number outside the table, such as 0 or kMessageCount + 1, gives an empty string,
// so the result can go straight to preformatMessage.
const char* EnglishText(int number) {
  return number >= 1 && number <= kMessageCount ? kTexts[number] : "";
}

// Asked by getErrorMessage after MessageOfCode and the library have given nothing, so a code that
// MessageOfCode maps would never get its text from here. The texts are copied as they are, not
// used as a printf format, and are cut if the caller's buffer is too small.
const char* DirectoryCodeText(int code) {
  // The directory's codes that end a restore, for a server whose catalogues
  // do not name them.
  if (code == -6034)
    return "The live directory holds changes that neither this set nor another server of the "
           "replica's ring holds (see the log): the restore would lose them. Let a "
           "synchronisation round send them, add the roll-forward logs, or override the "
           "verification.";
  if (code == -715)
    return "A stream of the set, of an incremental set or of a roll-forward log is damaged or "
           "cut short (its check failed): nothing of it was applied, and the live directory "
           "is as it was. Restore from a whole copy of the files.";
  if (code == -6036)
    return "The set was made by a server of another directory (another tree, or another "
           "server): it is not restored here, the override included. Restore it on the "
           "server that made it.";
  // This text and the next send the reader to the log for the file's name, since a fixed text has
  // no argument to carry it.
  if (code == -6040)
    return "A roll-forward log of another chain (written after a restore replaced the live "
           "directory) follows the set's logs; the log names it. Restore with a directory that "
           "holds the set's own chain only, or restore a backup taken since with the new chain.";
  if (code == -6041)
    return "A roll-forward log is missing while a later one lies in the log directory; the log "
           "names it. Add the missing log, or restore with the logs before it only.";
  if (code == -5997)
    return "A file the set or the request names could not be opened or read: check the names "
           "of the set, its incremental sets and the log.";
  // Null, not an empty text, tells getErrorMessage to go on to message 42, "No message available".
  return nullptr;
}

// Returns 0 for a code without a number, which is free for that use because the texts start at 1.
int MessageOfCode(int code) {
  // The engine's codes run downwards as the numbers run upwards: -1 gives 43, -3 gives 45 ("Out of
  // Memory!") and -28 gives 70. A new code below -28 needs this range widened and its text at the
  // matching place, but 71 is already taken by the code below.
  if (code >= -28 && code <= -1) return 42 - code;
  // Lies outside the engine's range, so it is mapped by hand to the "Verification failed" text.
  if (code == -755) return 71;
  return 0;
}

}  // namespace vault

// C linkage gives the function an unmangled name, so it can be looked up by that name from
// outside; it returns the same table that ConnectLanguageLibrary registers.
extern "C" const VerbMessageTable* vaultcoreGetBuiltInMsgTable(void) {
  return vault::BuiltInTable();
}
