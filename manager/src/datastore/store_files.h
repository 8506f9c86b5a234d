// The data store's file helpers: splitting a path, copying one file, and
// copying a store's file family (the ".db" file, numbered companions such as
// ".00", and the "*.log" files of a ".rfl" directory; ".lck" and anything
// else are left out) to another base name.
//
// A family copy is written beside the destination under temporary names,
// checked, and only then renamed over the destination's files, so a copy that
// fails part-way leaves the destination family exactly as it was.
//
// Thread-safety: free functions without shared state; the caller keeps two
// copies from working on the same files at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace datastore {

// Splits `path`: the extension starts at the last "." (none when that dot
// lies in the directory part), the directory ends before the last "/". With
// a directory output the name is the part between them; without one, the
// name is the whole path up to the extension. Null outputs are skipped;
// missing parts come out empty.
void fileNameOp(const std::string& path, std::string* dir, std::string* name, std::string* ext);

// Copies one file (the destination is created or replaced) and flushes it to
// disk. 0, or the first libpmx code of opening, reading, writing or flushing.
int copyFile(const std::string& source, const std::string& destination);

// Checks a copied family before it replaces the destination; gets the path
// of the copied ".db" file under its temporary name. False refuses the copy.
using FamilyCheck = std::function<bool(const std::string& copiedMainFile)>;

// Copies the family of `source` (a path such as ".../TVX.db") to the base
// name of `destination` (".../TVXBAK.db" gives ".../TVXBAK.*"). Members of
// the old destination family that the copy does not bring are removed after
// the copy is in place. A source without a directory part is looked up in
// `dataDir`.
// Returns 0; 0xEB4ED009 for an empty source or destination, or a name without
// base; 0xEB4ED05E when the source family cannot be listed, has no ".db"
// file, a file cannot be copied, the check refuses, or the copy cannot be put
// in place.
uint32_t copyDataStore(const std::string& source, const std::string& destination,
                       const std::string& dataDir, const FamilyCheck& check);

}  // namespace datastore
