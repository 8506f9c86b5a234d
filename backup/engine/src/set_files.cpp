#include "set_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cerrno>

#include "pmx/pmx.h"
#include "tree/params.h"
#include "vault/vault.h"

namespace vault {
namespace {

constexpr const char kAsideSuffix[] = ".vltpart";
constexpr const char kRecordSuffix[] = ".vltdone";
// The longest name one directory entry may have.
constexpr size_t kNameMax = 255;

std::string g_crashPoint;

// name with suffix; a last component that would grow too long for a
// directory entry is cut and told apart by a hash of the whole of it.
std::string WithSuffix(const std::string& name, const char* suffix) {
  size_t base = name.find_last_of('/');
  base = base == std::string::npos ? 0 : base + 1;
  const size_t suffixLength = std::strlen(suffix);
  if (name.size() - base + suffixLength <= kNameMax) return name + suffix;
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (size_t i = base; i < name.size(); ++i) {
    hash ^= static_cast<unsigned char>(name[i]);
    hash *= 1099511628211ull;
  }
  char tag[24];
  std::snprintf(tag, sizeof tag, "~%016llx", static_cast<unsigned long long>(hash));
  return name.substr(0, base + kNameMax - suffixLength - std::strlen(tag)) + tag + suffix;
}

std::string RecordName(const std::string& setName) { return WithSuffix(setName, kRecordSuffix); }

// A rename or removal is durable only once the directory holding it is synced.
int SyncDirectoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PMX_ERR_IO;
  int rc = fsync(fd) == 0 ? 0 : PMX_ERR_IO;
  close(fd);
  return rc;
}

int DeleteIfThere(const std::string& path) {
  int rc = Pmx_FileDelete(path.c_str());
  return rc == PMX_ERR_NOT_FOUND ? 0 : rc;
}

// The count a record holds, 0 when it holds none (a record cut short
// before it was synced: nothing was renamed then).
uint32_t ReadRecord(Pmx_FileHandle_t* file) {
  char text[16] = {0};
  uint32_t got = 0;
  int rc = Pmx_FileRead(file, 0, text, sizeof text - 1, &got);
  if ((rc != 0 && rc != PMX_ERR_EOF) || got == 0 || text[got - 1] != '\n') return 0;
  char* end = nullptr;
  unsigned long count = std::strtoul(text, &end, 10);
  return end == text + got - 1 && count >= 1 && count < 0x100000 ? static_cast<uint32_t>(count)
                                                                 : 0;
}

bool EndsWith(const std::string& name, const char* suffix) {
  const size_t length = std::strlen(suffix);
  return name.size() >= length && name.compare(name.size() - length, length, suffix) == 0;
}

// 0 when name is free (*exists false) or a regular file (true), else why not.
int LookAtName(const std::string& name, bool* exists) {
  struct stat st;
  *exists = false;
  if (lstat(name.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return errno == EACCES ? PMX_ERR_ACCESS : PMX_ERR_IO;
  }
  *exists = true;
  return S_ISREG(st.st_mode) ? 0 : VLT_ERR_WRONG_FILE;
}

int RenameAside(const std::string& name) {
  int rc = Pmx_FileRename(AsideName(name).c_str(), name.c_str());
  return rc == PMX_ERR_NOT_FOUND ? 0 : rc;  // renamed by an earlier try
}

// The renames past the record: the continuation files first, the first file
// last, so that the set's name shows the new set only once all of it is
// there.
int RenameIntoPlace(const std::string& setName, uint32_t files) {
  for (uint32_t number = 1; number < files; ++number)
    if (int rc = RenameAside(SetFileName(setName, number))) return rc;
  ReachBackupCrashPoint("backup set in place");
  if (int rc = RenameAside(setName)) return rc;
  if (int rc = SyncDirectoryOf(setName)) return rc;
  return DeleteIfThere(RecordName(setName));
}

}  // namespace

std::string SetFileName(const std::string& setName, uint32_t number) {
  if (number == 0) return setName;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, ".%05x", number);
  return setName + suffix;
}

std::string AsideName(const std::string& fileName) { return WithSuffix(fileName, kAsideSuffix); }

void DropAsideFiles(const std::string& setName) {
  DeleteIfThere(AsideName(setName));
  // A run writes its continuation files in order, so the first one missing
  // ends them.
  for (uint32_t number = 1; Pmx_FileDelete(AsideName(SetFileName(setName, number)).c_str()) == 0;
       ++number) {
  }
}

bool IsReservedSetName(const std::string& setName) {
  if (EndsWith(setName, kAsideSuffix) || EndsWith(setName, kRecordSuffix)) return true;
  // SetFileName's continuation form: a dot and five lower-case hex digits.
  const size_t n = setName.size();
  if (n < 6 || setName[n - 6] != '.') return false;
  for (size_t i = n - 5; i < n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(setName[i])) && (setName[i] < 'a' || setName[i] > 'f'))
      return false;
  return true;
}

int CheckSetNames(const std::string& setName, uint32_t files) {
  for (uint32_t number = 0; files == 0 || number < files; ++number) {
    bool exists = false;
    if (int rc = LookAtName(SetFileName(setName, number), &exists)) return rc;
    // A set's files are written in order: the first free continuation
    // name ends the ones there now.
    if (files == 0 && number > 0 && !exists) break;
  }
  return 0;
}

int SettleSet(const std::string& setName, bool dropLeftovers) {
  const std::string record = RecordName(setName);
  Pmx_FileHandle_t* file = nullptr;
  // The record is only ever a regular file this engine made; whatever else
  // stands under its name is not opened (a FIFO would never answer).
  bool exists = false;
  int rc = LookAtName(record, &exists);
  if (rc == 0 && !exists) {
    if (dropLeftovers) DropAsideFiles(setName);
    return 0;
  }
  if (rc == 0) rc = Pmx_FileOpen(record.c_str(), PMX_FILE_READ, 0, 0, &file);
  if (rc == PMX_ERR_NOT_FOUND) {
    if (dropLeftovers) DropAsideFiles(setName);
    return 0;
  }
  if (rc != 0) return rc;
  uint32_t files = ReadRecord(file);
  Pmx_FileClose(&file);
  if (files != 0) {
    // Nothing but a regular file is replaced, even past the point of no
    // return: the set waits under its aside names until the name is free.
    if (int check = CheckSetNames(setName, files)) return check;
    return RenameIntoPlace(setName, files);
  }
  if (!dropLeftovers) return 0;
  DropAsideFiles(setName);
  return DeleteIfThere(record);
}

int PutSetInPlace(const std::string& setName, uint32_t files) {
  const std::string record = RecordName(setName);
  char text[16];
  int length = std::snprintf(text, sizeof text, "%u\n", files);
  Pmx_FileHandle_t* file = nullptr;
  // Checked again just before the point of no return: whatever came to
  // stand under one of the set's names since the job started.
  int rc = CheckSetNames(setName, files);
  if (rc != 0) {
    DropAsideFiles(setName);
    return rc;
  }
  // Made afresh, never through a link.
  rc = DeleteIfThere(record);
  if (rc == 0) rc = Pmx_FileOpen(record.c_str(), PMX_FILE_CREATE_NEW | PMX_FILE_WRITE, 0, 0600, &file);
  if (rc == 0) {
    uint32_t written = 0;
    rc = Pmx_FileWrite(file, 0, text, static_cast<uint32_t>(length), &written);
    if (rc == 0) rc = Pmx_FileCommit(file);
    Pmx_FileClose(&file);
  }
  // The record and every aside file's entry reach the disk together.
  if (rc == 0) rc = SyncDirectoryOf(setName);
  if (rc != 0) {
    Pmx_FileDelete(record.c_str());
    DropAsideFiles(setName);
    return rc;
  }
  return RenameIntoPlace(setName, files);
}

void ArmBackupCrashPoint() {
  char value[64] = {0};
  if (GetParam("q7r.test.crashpoint", value, sizeof value) != 0) value[0] = '\0';
  g_crashPoint = value;
}

void ReachBackupCrashPoint(const char* point) {
  if (!g_crashPoint.empty() && g_crashPoint == point) raise(SIGKILL);
}

}  // namespace vault
