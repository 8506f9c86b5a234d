#include "sample_cache.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/types.h"
#include "treestore/users.h"
#include "treestore/values.h"

namespace sample_cache {

namespace {

namespace fs = std::filesystem;

constexpr char kEnvironment[] = "TREE_SAMPLE_CACHE_DIR";
constexpr char kManifest[] = "MANIFEST";
constexpr char kLockPrefix[] = ".lock-";
constexpr char kManifestHead[] = "tree sample network 1";
// How long an entry serves: its stamps are at most this much older than a
// fresh build's would be. An older one is removed and built again.
constexpr long long kEntrySeconds = 600;
// Entries and leftovers older than this are removed when an entry is made.
constexpr time_t kStaleSeconds = 3600;

std::string Hex(const unsigned char* b, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[b[i] >> 4];
    s += kDigits[b[i] & 15];
  }
  return s;
}

// SHA-256 of the bytes, in hex.
std::string Sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr) != 1) return "";
  return Hex(md, n);
}

// SHA-256 of the file's contents and its size; false when it cannot be read.
bool FileSha256(const fs::path& path, std::string* hex, uint64_t* size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
  char buf[1 << 16];
  *size = 0;
  while (in) {
    in.read(buf, sizeof buf);
    const std::streamsize got = in.gcount();
    if (got > 0 && EVP_DigestUpdate(ctx.get(), buf, size_t(got)) != 1) return false;
    *size += uint64_t(got);
  }
  if (in.bad()) return false;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &n) != 1) return false;
  *hex = Hex(md, n);
  return true;
}

// The file holding this code (the library or the program), as the file
// system knows it: a rebuilt one makes other entries.
std::string CodeIdentity() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&EntryFor), &info) || !info.dli_fname) return "";
  struct stat st {};
  if (::stat(info.dli_fname, &st) != 0) return "";
  std::ostringstream s;
  s << info.dli_fname << ' ' << st.st_dev << ' ' << st.st_ino << ' ' << st.st_size << ' '
    << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec;
  return s.str();
}

// A name no other process or thread makes.
std::string UniqueName(const char* prefix) {
  unsigned char r[8];
  if (RAND_bytes(r, sizeof r) != 1) return "";
  return std::string(prefix) + std::to_string(::getpid()) + "-" + Hex(r, sizeof r);
}

// Takes the folder out of readers' way first, so none copies from it half
// removed.
void Remove(const fs::path& path) {
  std::error_code ec;
  const std::string trash = UniqueName(".trash-");
  if (trash.empty()) return;
  const fs::path aside = path.parent_path() / trash;
  fs::rename(path, aside, ec);
  if (!ec) fs::remove_all(aside, ec);
}

struct Item {
  bool folder = false;
  std::string sha256;
  uint64_t size = 0;
  std::string path;  // relative to the entry: "<host>/..."
};

// A relative path of the entry's own making: no way out of the folders it
// is copied into.
bool PlainRelative(const std::string& path) {
  const fs::path p(path);
  if (path.empty() || p.is_absolute()) return false;
  for (const fs::path& part : p)
    if (part == ".." || part == ".") return false;
  return true;
}

// The entry's items, when its manifest is whole and the entry is young
// enough to serve.
bool ReadManifest(const fs::path& entry, std::vector<Item>* items) {
  std::ifstream in(entry / kManifest);
  std::string line;
  if (!std::getline(in, line) || line != kManifestHead) return false;
  long long built = 0;
  if (!std::getline(in, line) || std::sscanf(line.c_str(), "built %lld", &built) != 1)
    return false;
  const long long now = std::time(nullptr);
  if (built > now || now - built > kEntrySeconds) return false;
  bool ended = false;
  while (std::getline(in, line)) {
    if (line == "end") {
      ended = true;
      break;
    }
    Item it;
    if (line.rfind("D ", 0) == 0) {
      it.folder = true;
      it.path = line.substr(2);
    } else if (line.rfind("F ", 0) == 0) {
      std::istringstream s(line.substr(2));
      if (!(s >> it.sha256 >> it.size) || s.get() != ' ') return false;
      std::getline(s, it.path);
    } else {
      return false;
    }
    if (!PlainRelative(it.path)) return false;
    items->push_back(std::move(it));
  }
  // The last line is written last: a manifest without it is no whole one.
  return ended;
}

// The host folder's name in an entry: the position in `dirs`.
std::string HostFolder(size_t index) { return "h" + std::to_string(index); }

// Copies `from` (a folder of closed stores) into the entry's `host` folder
// and lists what it copied.
bool CopyOut(const fs::path& from, const fs::path& entry, const std::string& host,
             const std::set<std::string>& present, std::string* manifest) {
  std::error_code ec;
  fs::create_directory(entry / host, ec);
  if (ec) return false;
  *manifest += "D " + host + "\n";
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string rel = host + "/" + fs::relative(it->path(), from, ec).string();
    if (ec || rel.find('\n') != std::string::npos) return false;
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return false;
    if (present.count(it->path().string())) continue;  // not the build's
    if (fs::is_directory(st)) {
      fs::create_directory(entry / rel, ec);
      *manifest += "D " + rel + "\n";
    } else if (fs::is_regular_file(st)) {
      fs::copy_file(it->path(), entry / rel, ec);
      std::string sha;
      uint64_t size = 0;
      if (ec || !FileSha256(entry / rel, &sha, &size)) return false;
      *manifest += "F " + sha + " " + std::to_string(size) + " " + rel + "\n";
    } else {
      return false;  // nothing a store is made of
    }
    if (ec) return false;
  }
  return !ec;
}

// Removes the entries and leftovers of old runs.
void RemoveStale(const fs::path& folder) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  std::vector<fs::path> stale;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
    // A lock file may be held however old it is.
    if (e.path().filename().string().rfind(kLockPrefix, 0) == 0) continue;
    const auto when = e.last_write_time(ec);
    if (!ec && now - when > std::chrono::seconds(kStaleSeconds)) stale.push_back(e.path());
  }
  for (const fs::path& p : stale) Remove(p);
}

// What a copy has made, undone when it is not used.
class Made {
 public:
  ~Made() {
    if (kept_) return;
    std::error_code ec;
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) fs::remove(*it, ec);
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) fs::remove(*it, ec);
  }
  // Makes the folder and its missing parents.
  bool folder(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return true;
    if (path.has_parent_path() && !folder(path.parent_path())) return false;
    if (!fs::create_directory(path, ec) || ec) return false;
    folders_.push_back(path);
    // As a data directory is made: the sets hold password hashes.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
    return !ec;
  }
  bool file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (!fs::copy_file(from, to, ec) || ec) return false;  // never over a file there
    files_.push_back(to);
    return true;
  }
  void keep() { kept_ = true; }

 private:
  std::vector<fs::path> files_, folders_;
  bool kept_ = false;
};

// Gives the copy's users their passwords: every password hash of the store
// must be one of theirs, or the copy is not what a build would make.
bool SetPasswords(const std::string& dirPath, const std::vector<UserPassword>& users,
                  const std::vector<std::vector<uint8_t>>& records) {
  using namespace treestore;
  std::unique_ptr<DataDir> dir;
  std::unique_ptr<Store> store;
  if (DataDir::open(dirPath, false, &dir) != kOk ||
      Store::open(*dir, "", StoreOptions{}, &store) != kOk)
    return false;
  uint32_t attr = 0;
  int st = Schema(*store).findByName(false, kPasswordHashAttribute, &attr);
  if (st == kNoSuchEntry || st == kNoSuchAttribute) return store->close() == kOk;
  if (st) return false;
  size_t hashes = 0;
  st = Values(*store).forEachKey([&](uint32_t, uint32_t a, int64_t) {
    hashes += a == attr;
    return 0;
  });
  if (st || store->begin() != kOk) return false;
  size_t set = 0;
  for (size_t i = 0; i < users.size(); ++i) {
    uint32_t entry = 0;
    st = Entries(*store).resolve(users[i].user, &entry);
    if (st == kNoSuchEntry) continue;
    if (st) return false;
    ValueRecord v;
    st = Values(*store).firstOf(entry, attr, &v);
    if (st == kNoSuchAttribute) continue;
    if (st || Values(*store).setData(v.id, records[i].data(), records[i].size())) return false;
    ++set;
  }
  return set == hashes && store->commit() == kOk && store->close() == kOk;
}

}  // namespace

std::string EntryFor(const TreeSampleConfig& c) {
  const char* folder = std::getenv(kEnvironment);
  if (!folder || !*folder || treestore::CrashPointArmed()) return "";
  const std::string code = CodeIdentity();
  if (code.empty()) return "";
  // Every field but the directories and the passwords, of which only
  // whether the user has one.
  std::ostringstream key;
  key << kManifestHead << '\n'
      << code << '\n'
      << "layout " << c.layout << " schema " << c.schemaFixture << " iterations "
      << c.passwordIterations << " user password " << (c.userPassword && *c.userPassword)
      << " admin " << (c.adminName ? "+" + std::string(c.adminName) : std::string("-"))
      << '\n';
  const std::string name = Sha256(key.str());
  if (name.empty()) return "";
  return (fs::path(folder) / name.substr(0, 32)).string();
}

bool Take(const std::string& entryPath, const std::vector<std::string>& dirs,
          const std::vector<UserPassword>& users, uint32_t iterations) {
  const fs::path entry(entryPath);
  std::error_code ec;
  if (!fs::is_directory(entry, ec)) return false;
  std::vector<Item> items;
  bool good = ReadManifest(entry, &items);
  // Each user's record is made once: every replica holds the same value.
  std::vector<std::vector<uint8_t>> records(users.size());
  for (size_t i = 0; good && i < users.size(); ++i)
    good = treestore::HashPassword(users[i].password, iterations, &records[i]) == treestore::kOk;
  if (!good) {
    Remove(entry);
    return false;
  }
  Made made;
  std::vector<bool> copied(dirs.size(), false);
  for (const Item& it : items) {
    const std::string host = it.path.substr(0, it.path.find('/'));
    size_t index = dirs.size();
    for (size_t i = 0; i < dirs.size(); ++i)
      if (!dirs[i].empty() && HostFolder(i) == host) index = i;
    if (index == dirs.size()) {
      good = false;
      break;
    }
    copied[index] = true;
    const std::string rest = it.path.size() > host.size() ? it.path.substr(host.size() + 1) : "";
    const fs::path to = rest.empty() ? fs::path(dirs[index]) : fs::path(dirs[index]) / rest;
    if (it.folder) {
      good = made.folder(to);
    } else {
      std::string sha;
      uint64_t size = 0;
      // Checked as copied: what the network opens is what was published.
      good = made.folder(to.parent_path()) && made.file(entry / it.path, to) &&
             FileSha256(to, &sha, &size) && sha == it.sha256 && size == it.size;
    }
    if (!good) break;
  }
  for (size_t i = 0; good && i < dirs.size(); ++i)
    if (!dirs[i].empty()) good = copied[i] && SetPasswords(dirs[i], users, records);
  if (!good) {
    Remove(entry);
    return false;
  }
  made.keep();
  return true;
}

BuildLock::BuildLock(const std::string& entry) {
  const fs::path path(entry);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const std::string file = (path.parent_path() / (kLockPrefix + path.filename().string())).string();
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

BuildLock::~BuildLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

std::set<std::string> Present(const std::vector<std::string>& dirs) {
  std::set<std::string> out;
  std::error_code ec;
  for (const std::string& dir : dirs) {
    if (dir.empty()) continue;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec))
      out.insert(it->path().string());
  }
  return out;
}

void Keep(const std::string& entryPath, const std::vector<std::string>& dirs,
          const std::set<std::string>& present) {
  const fs::path entry(entryPath), folder = entry.parent_path();
  std::error_code ec;
  if (fs::exists(entry, ec)) return;
  fs::create_directories(folder, ec);
  const std::string name = UniqueName(".tmp-");
  if (ec || name.empty()) return;
  const fs::path temp = folder / name;
  if (!fs::create_directory(temp, ec) || ec) return;
  fs::permissions(temp, fs::perms::owner_all, fs::perm_options::replace, ec);
  std::string manifest =
      std::string(kManifestHead) + "\nbuilt " + std::to_string(std::time(nullptr)) + "\n";
  bool good = !ec;
  for (size_t i = 0; good && i < dirs.size(); ++i)
    if (!dirs[i].empty()) good = CopyOut(dirs[i], temp, HostFolder(i), present, &manifest);
  if (good) {
    std::ofstream out(temp / kManifest, std::ios::trunc);
    out << manifest << "end\n";
    out.close();
    good = !out.fail();
  }
  // Published whole, or not at all; another process's entry may be there
  // first, and stays.
  if (good) fs::rename(temp, entry, ec);
  if (!good || ec) fs::remove_all(temp, ec);
  RemoveStale(folder);
}

}  // namespace sample_cache
