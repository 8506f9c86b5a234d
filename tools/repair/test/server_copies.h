// The sample network's servers as their own stores show them, for tests
// that read what each server holds after rounds: a server's data directory,
// and where two servers' copies of a partition differ.
#pragma once
#include <cstdint>
#include <string>

namespace mendtest {

// The server's own data directory (A's is the world's).
std::string ServerDataDir(int32_t server);

// Where two servers' own copies of the partition rooted at `root` (a full
// name, leaf first) differ, as treestore::ComparePartitionCopies has it:
// "" when nowhere.
std::string CopiesDiffer(int32_t first, int32_t second, const std::u16string& root);

}  // namespace mendtest
