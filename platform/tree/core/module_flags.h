// The start-up flags that were set for modules, kept in the server's data
// directory ("q7r.server.vardir") as the file "modules.flags", readable and
// writable by the server's user only (0600). Without a data directory the
// flags live in memory for the life of the process.
//
// One line per module: its name and its flags in hexadecimal. The file is
// replaced whole (a new file renamed over the old one), so a crash leaves the
// old flags or the new ones. Not thread-safe: the module loader calls it under
// its own lock.
#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace treecore {

class ModuleFlags {
 public:
  // The flags set for `name`; false when none were set.
  bool get(const std::string& name, uint32_t* flags);
  // Sets and stores them. 0, or DS_ERR_IO when the file cannot be written
  // (the flags then stay as they were).
  int set(const std::string& name, uint32_t flags);

 private:
  // Follows the data directory: reads its file when it changed.
  void refresh();

  std::string path_;  // "" while no data directory is set
  bool loaded_ = false;
  std::map<std::string, uint32_t> flags_;
};

}  // namespace treecore
