// Where the files of a set are written and how a new set takes the place of
// the one under its name. Each file of a set being written lies beside its
// final name under an aside name; the set is put in place only once every
// file of it is whole and synced, so a cancel, a failure or a crash never
// takes the set it would replace, and nothing half-written ever lies under a
// set's name.
//
// Putting a set in place: a record of its file count is made beside the
// first file (the point of no return), then the continuation files are
// renamed onto their names, the first file last, and the record goes. A set
// whose record is still there (the server ended between the renames) is put
// in place by whatever opens the set next, a backup or a restore of it;
// aside files without a record are what a run that never finished left, and
// are removed then.
#pragma once
#include <cstdint>
#include <string>

namespace vault {

// The name of the set's file `number` (0 the first file, then the
// continuation files "name.%05x").
std::string SetFileName(const std::string& setName, uint32_t number);
// The name a file of a set is written under until the set is put in place.
std::string AsideName(const std::string& fileName);

// Whether setName's last component ends as a file that belongs to another
// set does (an aside name, a record, a continuation file "name.%05x"): a
// backup under such a name would be taken, or removed, by a run of that
// other set, so no set is written under it.
bool IsReservedSetName(const std::string& setName);
// VLT_ERR_WRONG_FILE when one of the names a set of `files` files takes
// exists and is not a regular file (a device node, directory, FIFO or
// link), which putting the set in place would replace; with files 0, the
// first name and the continuation names there now. 0 when every name is a
// regular file or free, else the platform's code of the failed look-up.
int CheckSetNames(const std::string& setName, uint32_t files);

// Finishes what an earlier run left under setName's aside names: puts a set
// whose record is there in place, and with dropLeftovers removes the files
// of one without (a restore reads, so it leaves them to the next backup).
// 0, VLT_ERR_WRONG_FILE when a name the set takes is not a regular file,
// or the platform's code of the step that failed.
int SettleSet(const std::string& setName, bool dropLeftovers = true);
// Puts the set of `files` files, each whole and synced under its aside name,
// in place. 0, VLT_ERR_WRONG_FILE (see CheckSetNames: nothing is changed
// then and the aside files go), or the platform's code of the step that
// failed (before the record nothing has changed; after it the set is put
// in place once settled).
int PutSetInPlace(const std::string& setName, uint32_t files);
// Removes the aside files of a set that is not to be put in place.
void DropAsideFiles(const std::string& setName);

// Deterministic ends for tests of a crash: "q7r.test.crashpoint" names the
// point where a backup ends the server as a kill -9 would. Read at the
// start of each backup job.
void ArmBackupCrashPoint();
void ReachBackupCrashPoint(const char* point);

}  // namespace vault
