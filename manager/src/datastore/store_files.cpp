#include "datastore/store_files.h"

#include <set>
#include <utility>
#include <vector>

#include "pmx/pmx.h"
#include "tulvanemgr/codes.h"

namespace datastore {
namespace {

constexpr uint32_t kCopyFailed = 0xEB4ED05E;
constexpr uint32_t kBlockSize = 1024;
// Appended to every file while it is being copied. After the last dot, so
// the name falls outside what a family copy takes (its extension is neither
// ".db" nor numbered, and it does not end in ".log").
constexpr const char kStagingSuffix[] = ".~copy";

enum class Member { kSkip, kFile, kLogDir };

Member KindOf(const std::string& ext) {
  if (ext.empty() || ext == ".lck") return Member::kSkip;
  if (ext == ".db") return Member::kFile;
  if (ext.size() >= 2 && ext[1] >= '0' && ext[1] <= '9') return Member::kFile;
  if (ext == ".rfl") return Member::kLogDir;
  return Member::kSkip;
}

// Every entry of a directory matching `pattern`; false when the directory
// cannot be listed.
bool List(const std::string& dir, const char* pattern, std::vector<Pmx_DirEntry_t>* out) {
  Pmx_DirHandle_t* handle = nullptr;
  if (Pmx_DirOpen(dir.c_str(), pattern, &handle) != PMX_OK) return false;
  Pmx_DirEntry_t entry;
  int rc;
  while ((rc = Pmx_DirRead(handle, &entry)) == PMX_OK) out->push_back(entry);
  Pmx_DirClose(&handle);
  return rc == PMX_ERR_EOF;
}

// The copy being built: temporary files and the names they take when the
// whole family is in place.
class Staging {
 public:
  ~Staging() {
    if (!committed_) {
      for (const auto& [temp, final_name] : files_) Pmx_FileDelete(temp.c_str());
    }
  }
  bool Copy(const std::string& from, const std::string& to) {
    std::string temp = to + kStagingSuffix;
    Pmx_FileDelete(temp.c_str());
    files_.emplace_back(temp, to);  // listed first, so a half-written file goes too
    return copyFile(from, temp) == PMX_OK;
  }
  // The temporary name of the family's ".db" file, empty when there is none.
  std::string MainFile(const std::string& destBase) const {
    for (const auto& [temp, final_name] : files_) {
      if (final_name == destBase + ".db") return temp;
    }
    return {};
  }
  bool Commit() {
    committed_ = true;
    bool ok = true;
    for (const auto& [temp, final_name] : files_) {
      if (Pmx_FileRename(temp.c_str(), final_name.c_str()) != PMX_OK) {
        Pmx_FileDelete(temp.c_str());
        ok = false;
      }
    }
    return ok;
  }
  bool Holds(const std::string& final_name) const {
    for (const auto& [temp, name] : files_) {
      if (name == final_name) return true;
    }
    return false;
  }

 private:
  std::vector<std::pair<std::string, std::string>> files_;
  bool committed_ = false;
};

// After a copy is in place: members of the old destination family that the
// copy did not bring would otherwise be taken for part of it.
void RemoveStale(const Staging& staging, const std::string& destDir, const std::string& destName,
                 const std::string& destBase) {
  std::vector<Pmx_DirEntry_t> entries;
  std::string pattern = destName + ".*";
  if (!List(destDir, pattern.c_str(), &entries)) return;
  for (const Pmx_DirEntry_t& e : entries) {
    std::string ext;
    fileNameOp(e.name, nullptr, nullptr, &ext);
    std::string path = destDir + "/" + e.name;
    Member kind = KindOf(ext);
    if (kind == Member::kFile && (e.attributes & PMX_ATTR_DIRECTORY) == 0 &&
        !staging.Holds(path)) {
      Pmx_FileDelete(path.c_str());
    } else if (kind == Member::kLogDir && path == destBase + ".rfl") {
      std::vector<Pmx_DirEntry_t> logs;
      if (!List(path, "*.log", &logs)) continue;
      for (const Pmx_DirEntry_t& log : logs) {
        std::string logPath = path + "/" + log.name;
        if (!staging.Holds(logPath)) Pmx_FileDelete(logPath.c_str());
      }
    }
  }
}

}  // namespace

void fileNameOp(const std::string& path, std::string* dir, std::string* name, std::string* ext) {
  if (path.empty() || (dir == nullptr && name == nullptr && ext == nullptr)) return;
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot != std::string::npos && slash != std::string::npos && dot < slash) {
    dot = std::string::npos;  // the dot belongs to a directory name
  }
  size_t nameEnd = dot == std::string::npos ? path.size() : dot;
  if (ext != nullptr) *ext = dot == std::string::npos ? std::string() : path.substr(dot);
  if (dir != nullptr) {
    *dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
    if (name != nullptr) {
      size_t start = slash == std::string::npos ? 0 : slash + 1;
      *name = path.substr(start, nameEnd - start);
    }
  } else if (name != nullptr) {
    *name = path.substr(0, nameEnd);
  }
}

int copyFile(const std::string& source, const std::string& destination) {
  std::vector<char> buffer(kBlockSize);
  Pmx_FileHandle_t* in = nullptr;
  Pmx_FileHandle_t* out = nullptr;
  int rc = Pmx_FileOpen(source.c_str(), PMX_FILE_READ, PMX_FILE_HINT_SEQUENTIAL, 0, &in);
  if (rc == PMX_OK) {
    rc = Pmx_FileOpen(destination.c_str(), PMX_FILE_WRITE | PMX_FILE_CREATE | PMX_FILE_TRUNCATE,
                      0, 0, &out);
  }
  uint64_t offset = 0;
  while (rc == PMX_OK) {
    uint32_t got = 0;
    int read = Pmx_FileRead(in, offset, buffer.data(), kBlockSize, &got);
    if (read != PMX_OK && read != PMX_ERR_EOF) {
      rc = read;
      break;
    }
    if (got > 0) {
      uint32_t written = 0;
      rc = Pmx_FileWrite(out, offset, buffer.data(), got, &written);
      offset += got;
    }
    if (read == PMX_ERR_EOF) break;
  }
  // The copy replaces a good one by rename: it must be on disk first.
  if (rc == PMX_OK) rc = Pmx_FileCommit(out);
  if (out != nullptr) Pmx_FileClose(&out);
  if (in != nullptr) Pmx_FileClose(&in);
  return rc;
}

uint32_t copyDataStore(const std::string& source, const std::string& destination,
                       const std::string& dataDir, const FamilyCheck& check) {
  if (source.empty() || destination.empty()) return tvmgr::kBadDocument;
  std::string srcDir, srcName;
  fileNameOp(source, &srcDir, &srcName, nullptr);
  if (srcName.empty()) return tvmgr::kBadDocument;
  std::string listDir = srcDir.empty() ? dataDir : srcDir;
  std::string destBase, destDir, destName;
  fileNameOp(destination, nullptr, &destBase, nullptr);
  fileNameOp(destination, &destDir, &destName, nullptr);
  if (destBase.empty() || destName.empty()) return tvmgr::kBadDocument;

  std::vector<Pmx_DirEntry_t> entries;
  std::string pattern = srcName + ".*";
  if (!List(listDir, pattern.c_str(), &entries) || entries.empty()) return kCopyFailed;

  Staging staging;
  for (const Pmx_DirEntry_t& e : entries) {
    std::string ext;
    fileNameOp(e.name, nullptr, nullptr, &ext);
    std::string from = listDir.empty() ? std::string(e.name) : listDir + "/" + e.name;
    bool isDir = (e.attributes & PMX_ATTR_DIRECTORY) != 0;
    switch (KindOf(ext)) {
      case Member::kSkip:
        break;
      case Member::kFile:
        if (!isDir && !staging.Copy(from, destBase + ext)) return kCopyFailed;
        break;
      case Member::kLogDir: {
        if (!isDir) break;
        std::string logDir = destBase + ".rfl";
        int rc = Pmx_DirCreate(logDir.c_str());
        if (rc != PMX_OK && rc != PMX_ERR_EXISTS) return kCopyFailed;
        std::vector<Pmx_DirEntry_t> logs;
        if (!List(from, "*.log", &logs)) break;  // an unreadable log directory is passed over
        for (const Pmx_DirEntry_t& log : logs) {
          if ((log.attributes & PMX_ATTR_DIRECTORY) != 0) continue;
          if (!staging.Copy(from + "/" + log.name, logDir + "/" + log.name)) return kCopyFailed;
        }
        break;
      }
    }
  }
  // Without its ".db" file a family is no store; copying the rest over a good
  // one would only spoil it.
  std::string mainFile = staging.MainFile(destBase);
  if (mainFile.empty()) return kCopyFailed;
  if (check && !check(mainFile)) return kCopyFailed;
  if (!staging.Commit()) return kCopyFailed;
  if (!destDir.empty()) RemoveStale(staging, destDir, destName, destBase);
  return tvmgr::kOk;
}

}  // namespace datastore
