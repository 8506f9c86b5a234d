/*
 * Keeps module flags in a table by name and mirrors the table to a file in the data directory.
 * Both get and set begin with refresh, which reads the file again only when the path built from
 * the parameter has changed, so outside edits under the same path go unnoticed. A change is made
 * on a copy, written through store and swapped in last, so a failed write leaves the table in
 * memory as it was.
 */
#include "module_flags.h"
#include "module_paths.h"
#include "tree/codes.h"
#include "tree/params.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace treecore {

namespace {

constexpr char kFlagsFile[] = "modules.flags";
constexpr size_t kParamSize = 4096;

std::string flagsPath() {
  char dir[kParamSize];
  if (GetParam("q7r.server.vardir", dir, sizeof dir) != 0 || dir[0] == '\0') return {};
  return std::string(dir) + "/" + kFlagsFile;
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop goes on from `done`; an interrupted call
    // is repeated.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes the whole table into a new file beside the old one and renames it
// over the old one. The mode is set explicitly: the umask does not decide.
bool store(const std::string& path, const std::map<std::string, uint32_t>& flags) {
  std::ostringstream text;
  text << "# start-up flags of modules, set through the module loader\n";
  for (const auto& [name, value] : flags) {
    char number[16];
    std::snprintf(number, sizeof number, "0x%08x", value);
    text << name << ' ' << number << '\n';
  }
  std::string temporary = path + ".new";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // The data is synced before the rename, so the final name is not given to contents still waiting
  // to be written.
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, text.str()) && ::fsync(fd) == 0;
  // close stands first so that it runs even after a failure; the other order would leak the
  // descriptor.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

}  // namespace

void ModuleFlags::refresh() {
  std::string path = flagsPath();
  if (loaded_ && path == path_) return;
  path_ = path;
  loaded_ = true;
  // Flags of the previous directory are dropped, not carried over into the new one.
  flags_.clear();
  if (path_.empty()) return;
  std::ifstream in(path_);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string name, number;
    if (!(words >> name >> number) || name[0] == '#' || !ValidModuleName(name.c_str()) ||
        number[0] == '-' || number[0] == '+')
      continue;
    char* end = nullptr;
    errno = 0;
    // Base 16 takes the number with or without "0x": "0x0000000a" and "a" both give 10. A later
    // line for the same name replaces an earlier one.
    unsigned long long v = std::strtoull(number.c_str(), &end, 16);
    if (*end || errno || v > UINT32_MAX) continue;
    flags_[name] = static_cast<uint32_t>(v);
  }
}

bool ModuleFlags::get(const std::string& name, uint32_t* flags) {
  refresh();
  auto it = flags_.find(name);
  if (it == flags_.end()) return false;
  *flags = it->second;
  return true;
}

int ModuleFlags::set(const std::string& name, uint32_t flags) {
  refresh();
  std::map<std::string, uint32_t> next = flags_;
  next[name] = flags;
  if (!path_.empty() && !store(path_, next)) return DS_ERR_IO;
  flags_.swap(next);
  return DS_OK;
}

}  // namespace treecore
