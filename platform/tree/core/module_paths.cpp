// Module directories from the configuration and the environment.
#include "module_paths.h"
#include "tree/params.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <dirent.h>
#include <set>
#include <sys/stat.h>

namespace treecore {

namespace {
constexpr size_t kMaxName = 31;
constexpr size_t kParamSize = 4096;

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

// The name becomes part of a path, so '/' is not among the accepted characters and a leading '.'
// is refused. Plain ranges are compared instead of calling isalpha, which keeps the result
// independent of the locale.
bool ValidModuleName(const char* name) {
  if (!name || !*name || name[0] == '.') return false;
  size_t n = std::strlen(name);
  if (n > kMaxName) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The environment variable replaces only the "axd-modules" subdirectories; the library directories
// follow in either case. With libdir "/a:/b" the order is /a/axd-modules, /b/axd-modules, /a, /b;
// with the variable set to "/m" it is /m, /a, /b.
std::vector<std::string> ModuleDirectories() {
  std::vector<std::string> libDirs;
  char value[kParamSize];
  if (GetParam("q7r.server.libdir", value, sizeof value) == 0) {
    std::string all = value;
    size_t start = 0;
    while (start <= all.size()) {
      size_t colon = all.find(':', start);
      if (colon == std::string::npos) colon = all.size();
      // Empty pieces are skipped, so "/a::/b" gives two directories.
      if (colon > start) libDirs.push_back(all.substr(start, colon - start));
      start = colon + 1;
    }
  }
  std::vector<std::string> dirs;
  const char* env = std::getenv("AXD_MODULES_DIR");
  if (env && *env) {
    dirs.push_back(env);
  } else {
    for (const std::string& d : libDirs) dirs.push_back(d + "/axd-modules");
  }
  dirs.insert(dirs.end(), libDirs.begin(), libDirs.end());
  return dirs;
}

// The name goes into the path unchecked; callers pass one that ValidModuleName has accepted.
std::string FindModuleFile(const std::string& name) {
  for (const std::string& dir : ModuleDirectories()) {
    std::string path = dir + "/lib" + name + ".so";
    if (isRegularFile(path)) return path;
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> ListModuleFiles() {
  std::vector<std::pair<std::string, std::string>> found;
  std::set<std::string> seen;
  for (const std::string& dir : ModuleDirectories()) {
    // Closed however the listing ends, a failed allocation included.
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) continue;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d.get())) {
      std::string file = e->d_name;
      // Six is the length of "lib" plus ".so"; a file called just "lib.so" has no name left and is
      // skipped.
      if (file.size() <= 6 || file.compare(0, 3, "lib") != 0 ||
          file.compare(file.size() - 3, 3, ".so") != 0)
        continue;
      std::string name = file.substr(3, file.size() - 6);
      if (ValidModuleName(name.c_str()) && isRegularFile(dir + "/" + file)) names.push_back(name);
    }
    d.reset();
    // readdir promises no order, so sorting is what makes the listing repeatable.
    std::sort(names.begin(), names.end());
    // `seen` spans all directories, so the path listed for a name comes from the first directory
    // that has it, as in FindModuleFile.
    for (const std::string& name : names)
      if (seen.insert(name).second) found.emplace_back(name, dir + "/lib" + name + ".so");
  }
  return found;
}

}  // namespace treecore
