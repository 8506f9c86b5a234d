// Reading the streams of a restore into the restored set: the database file
// of a full backup into a staging file, the changesets of incrementals and
// logs into the open restored set, stream files into a folder.
//
// Thread-safety: used by the one running restore.
#pragma once
#include <cstdint>
#include <string>

#include "stream.h"
#include "tree/dsbackup.h"
#include "treestore/backup.h"
#include "treestore/store.h"

namespace treebkr {

// A changeset or log that does not continue from where the restored set
// stands (a gap in the chain).
inline constexpr int kNotNext = -641;
// A log stream of another chain than the restored set's (tree/dsbackup.h).
inline constexpr int kOtherChain = DDSBKR_LOG_OTHER_CHAIN;

// Reads a full backup stream: the database bytes into `stage`, its stream
// files into `streamFolder`. kChecksumFailure for damage. *total gets the
// database size as soon as the stream has told it (for progress reports).
int ReadFullStream(StreamReader& in, treestore::StagedSet& stage, const std::string& streamFolder,
                   Info* info, uint64_t* total);

// Reads an incremental (kind kIncremental) or log stream and applies its
// changes to `store` when they continue from *mark (the restored set's place
// in the original's change log); *mark moves to the changeset's end. A
// changeset that ends before *mark is read but not applied (its changes
// are in the set already: marks compare within one chain). With `chain` a
// stream of another chain is kOtherChain, and nothing of it is applied. The
// caller has checked the stream whole before
// (its digest) and holds a savepoint around the call, so a changeset that
// does not fit the set leaves it as it was. Stream files carried
// go into `streamFolder`; *hadStreams is true when the changes were applied
// and the stream carried the set's whole stream folder (which then replaces
// the set's).
int ReadChangeStream(StreamReader& in, Kind expected, treestore::Store& store, int64_t* mark,
                     const std::string& streamFolder, Info* info, bool* hadStreams,
                     const uint64_t* chain = nullptr);

// Copies what a source offers, to its end, into `fd`: a log is checked once
// it lies whole in the spool (ReadLogFile).
int SpoolAll(const StreamReader::Source& source, int fd);

// Reads a roll-forward log spooled whole in `fd` (log_file.h): its streams
// are all checked first (a cut last one is dropped, as the write it carried
// was never answered; damage is kChecksumFailure and nothing is applied),
// then each is applied as ReadChangeStream applies one, each of `chain`
// only (kOtherChain at the first of another). *hadStreams is true
// when an applied stream carried the stream folder; the last such folder is
// left in `streamFolder`.
int ReadLogFile(int fd, uint64_t chain, treestore::Store& store, int64_t* mark,
                const std::string& streamFolder, Info* info, bool* hadStreams);

}  // namespace treebkr
