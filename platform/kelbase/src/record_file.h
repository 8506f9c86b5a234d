// One store file: SQLite in rollback-journal mode with one table of records
// (id, root element name, XML text). Knows nothing of the object library.
//
// Thread-safety: every member may be called from any thread; Modify runs its
// read-change-write as one transaction.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelbase {

enum class FileStatus { kOk, kMissing, kDamaged, kExists, kIo, kNoRecord, kRefused };

struct Record {
  int64_t id = 0;
  std::string xml;
};

class RecordFile {
 public:
  // Opens a sound store; kMissing when there is no file, kDamaged when the
  // file is not one.
  static FileStatus Open(const std::string& path, std::unique_ptr<RecordFile>* out);
  // Makes a new, empty store. A sound store at the path is refused (kExists);
  // a damaged file is moved aside to "<path>.damaged" (with its journal).
  static FileStatus Create(const std::string& path, std::unique_ptr<RecordFile>* out);

  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  const std::string& path() const { return path_; }
  FileStatus Add(const std::string& name, const std::string& xml, int64_t* id);
  // Records whose root is `name` (every record when empty), in the order added.
  FileStatus List(const std::string& name, std::vector<Record>* out);
  // Reads the record, lets `change` rewrite its XML (false: leave it), writes
  // it back; all in one transaction. kNoRecord when the id is unknown,
  // kRefused when `change` said no.
  FileStatus Modify(int64_t id, const std::function<bool(std::string&)>& change);

 private:
  RecordFile(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {}

  std::string path_;
  sqlite3* db_;
  std::mutex mu_;
};

}  // namespace kelbase
