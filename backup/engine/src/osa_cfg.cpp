// The operating-system layer's configuration: records of the key store's
// configuration file, its values by kind, the key-store directories and the
// key-store files chosen by index.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

#include "keystore.h"
#include "osa.h"

namespace {

struct Record {
  std::string name;
  char type = 0;
  std::string value;  // text, or the decoded bytes of type 'b'
};

// name:type:length:value, one record a line (the length is not relied on).
bool ReadRecord(FILE* file, Record* out) {
  char line[1024];
  if (!std::fgets(line, sizeof line, file)) return false;
  std::string record(line);
  while (!record.empty() && (record.back() == '\n' || record.back() == '\r')) record.pop_back();
  size_t a = record.find(':');
  if (a == std::string::npos || a == 0 || a + 2 >= record.size() || record[a + 2] != ':')
    return false;
  size_t b = record.find(':', a + 3);
  if (b == std::string::npos || b == a + 3) return false;
  out->name = record.substr(0, a);
  out->type = record[a + 1];
  std::string value = record.substr(b + 1);
  if (out->type == 'b') {
    out->value.clear();
    for (size_t i = 0; i + 1 < value.size(); i += 3)
      out->value.push_back(static_cast<char>(std::strtol(value.substr(i, 2).c_str(), nullptr, 16)));
  } else {
    out->value = value;
  }
  return true;
}

// The value's size as the callers see it: text with its terminator.
uint32_t ValueSize(const Record& r) {
  return static_cast<uint32_t>(r.value.size() + (r.type == 'b' ? 0 : 1));
}

void CopyValue(const Record& r, void* value, uint32_t* length) {
  uint32_t size = ValueSize(r);
  if (value && size <= *length) std::memcpy(value, r.value.c_str(), size);
  *length = size;
}

bool Lookup(FILE* file, const char* name, Record* out) {
  std::rewind(file);
  while (ReadRecord(file, out))
    if (out->name == name) return true;
  return false;
}

// Looks name up in the file at path: 1 found, 0 not found (a line that does
// not parse ends the lookup as not found), -1 when the file cannot be opened.
int LookupInFile(const char* path, const char* name, Record* out) {
  if (!path || !name) return -1;
  FILE* file = std::fopen(path, "re");
  if (!file) return -1;
  bool found = Lookup(file, name, out);
  std::fclose(file);
  return found ? 1 : 0;
}

bool LookupInConfiguration(const char* name, Record* out) {
  char path[1024];
  vault::KeystoreConfigPath(path, sizeof path);
  return LookupInFile(path, name, out) == 1;
}

const char* ResourceName(int kind, bool* number) {
  *number = false;
  switch (kind) {
    case OSA_RES_DAC: return "DAC";
    case OSA_RES_SYNC_PERIOD: *number = true; return "VESKSDI Sync Period";
    case OSA_RES_SHARED_LIBRARY: return "SharedLibrary";
    case OSA_RES_DAC2: return "DAC2";
    case OSA_RES_MKUSERDIR: return "MkUserDir";
    case OSA_RES_TRACE: *number = true; return "Trace";
    case OSA_RES_TRACE_FILE: return "TraceFile";
    case OSA_RES_RESTRICTION_LEVEL: *number = true; return "RestrictionLevel";
    default: return nullptr;
  }
}

// The key-store directories, read on first use and again when the
// configuration file named by the server's setting changes.
struct Directories {
  std::string from;
  std::string system;
  std::string userRoot;
};
std::mutex g_directoriesLock;
Directories g_directories;

bool LoadDirectories(Directories* out) {
  char path[1024];
  vault::KeystoreConfigPath(path, sizeof path);
  std::lock_guard<std::mutex> hold(g_directoriesLock);
  if (g_directories.from != path || g_directories.system.empty()) {
    char value[201];
    int size = vault::OsaQueryText(path, "ConfigDirectory", value, sizeof value);
    if (size < 2 || size > 200) return false;
    Directories d;
    d.from = path;
    d.system = value;
    size = vault::OsaQueryText(path, "UserDirectoryRoot", value, sizeof value);
    d.userRoot = size >= 2 && size <= 199 ? value : d.system;
    g_directories = d;
  }
  *out = g_directories;
  return true;
}

void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Trace(const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  OSA_openlog(nullptr);
  OSA_syslog(" %s", text);
  OSA_closelog();
}

// The caller's numeric user ID as text (the key store's user name), as the
// key-store blob names the user.
std::string UserName() {
  char text[32];
  VESKBACK_GetUserName(text);
  Trace("user name %s", text);
  return text;
}

// Path of a key-store index; a file index needs its "KeyFile<index>" record,
// a plain name. False when the path does not fit 256 bytes.
bool IndexPath(int index, std::string* path, bool* directory) {
  Directories d;
  if (index < 0 || !LoadDirectories(&d)) return false;
  *directory = index <= 1;
  std::string userDir = d.userRoot + "/" + UserName() + "/";
  if (index == 0) {
    *path = d.system;
  } else if (index == 1) {
    *path = userDir;
  } else {
    char record[32];
    std::snprintf(record, sizeof record, "KeyFile%d", index);
    Record r;
    if (!LookupInConfiguration(record, &r) || r.type != 's') return false;
    if (r.value.size() < 1 || r.value.size() > 199 || r.value == "." || r.value == ".." ||
        r.value.find('/') != std::string::npos)
      return false;
    *path = (vault::OsaIsUserFile(index) ? userDir : d.system + "/") + r.value;
  }
  return path->size() < OSA_PATH_SIZE;
}

uint64_t g_checkKey = 0;
std::once_flag g_checkKeyOnce;

// The check word of a handle: a per-process random key tied to the
// handle's address, so neither a made-up handle nor a copy passes.
bool CheckWord(const OSA_CfgHandle* handle, uint64_t* word) {
  std::call_once(g_checkKeyOnce, [] {
    uint64_t key = 0;
    if (OSA_GetRandom(&key, sizeof key) == 0) g_checkKey = key | 1;
  });
  if (g_checkKey == 0) return false;
  *word = g_checkKey ^ reinterpret_cast<uintptr_t>(handle);
  return true;
}

// Handles given out and not yet closed. A handle is found here before its
// memory is read, so a closed or made-up one is refused without touching
// it. The memory of the last kRetiredHandles closed handles is held back
// rather than freed, so a new handle does not take the address that a stale
// one still points at.
constexpr size_t kRetiredHandles = 256;
std::mutex g_handlesLock;
std::unordered_set<const OSA_CfgHandle*> g_liveHandles;
std::deque<OSA_CfgHandle*> g_retiredHandles;

// Runs use on a live handle with the table held, so that a close on another
// thread cannot end it meanwhile; OSA_ERR_BAD_HANDLE for any other handle.
template <typename Use>
int WithLiveHandle(OSA_CfgHandle* handle, Use use) {
  std::lock_guard<std::mutex> hold(g_handlesLock);
  uint64_t word = 0;
  if (!g_liveHandles.count(handle) || !CheckWord(handle, &word) || handle->check != word ||
      handle->file.fd < 0)
    return OSA_ERR_BAD_HANDLE;
  return use(handle);
}

// The user's directory as the key store keeps it: a directory of this user,
// never a link, with 0700 (as OSA_Mkdir and the key-store restore make it);
// one of another mode is set so. False for anything else.
bool KeepUserDirectory(const std::string& directory) {
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool kept = fstat(fd, &st) == 0 && st.st_uid == geteuid() &&
              ((st.st_mode & 07777) == 0700 || fchmod(fd, 0700) == 0);
  close(fd);
  return kept;
}

}  // namespace

namespace vault {

int OsaQueryText(const char* file, const char* name, char* out, uint32_t size) {
  Record r;
  int found = LookupInFile(file, name, &r);
  if (found <= 0 || r.type != 's') return found < 0 ? -1 : 0;
  uint32_t length = ValueSize(r);
  if (!out) return static_cast<int>(length);
  if (length > size) return 0;
  std::memcpy(out, r.value.c_str(), length);
  return static_cast<int>(length);
}

int OsaTextResource(int kind, char* out, uint32_t size) {
  bool number = false;
  const char* name = ResourceName(kind, &number);
  if (!name || number) return OSA_ERR_UNKNOWN_RESOURCE;
  char path[1024];
  KeystoreConfigPath(path, sizeof path);
  return OsaQueryText(path, name, out, size);
}

}  // namespace vault

extern "C" {

int OSA_unxCfgRead(FILE* file, char* name, uint32_t nameSize, char* type, void* value,
                   uint32_t* length) {
  if (!file || !length) return -1;
  Record r;
  if (!ReadRecord(file, &r)) return -1;
  if (name && nameSize) std::snprintf(name, nameSize, "%s", r.name.c_str());
  if (type) *type = r.type;
  CopyValue(r, value, length);
  return 0;
}

int OSA_unxCfgWrite(FILE* file, const char* name, char type, const void* value, uint32_t length) {
  if (!file || !name || !*name || std::strpbrk(name, ":\r\n") || (!value && length)) return -1;
  if (type == 's') {
    const char* text = value ? static_cast<const char*>(value) : "";
    if (std::strpbrk(text, "\r\n")) return -1;
    return std::fprintf(file, "%s:s:%zu:%s\n", name, std::strlen(text), text) < 0 ? -1 : 0;
  }
  if (type != 'b') return -1;
  if (std::fprintf(file, "%s:b:%u", name, length) < 0) return -1;
  const auto* bytes = static_cast<const unsigned char*>(value);
  for (uint32_t i = 0; i < length; ++i)
    if (std::fprintf(file, ":%2.2x", bytes[i]) < 0) return -1;
  return std::fputc('\n', file) == EOF ? -1 : 0;
}

int OSA_unxCfgLookup(FILE* file, const char* name, char* type, void* value, uint32_t* length) {
  if (!file || !name || !length) return -1;
  Record r;
  if (!Lookup(file, name, &r)) return -1;
  if (type) *type = r.type;
  CopyValue(r, value, length);
  return 0;
}

int OSA_query_registry_value(const char* file, const char* name, int, void* out, uint32_t size) {
  Record r;
  int found = LookupInFile(file, name, &r);
  if (found <= 0 || (r.type != 's' && r.type != 'b')) return found < 0 ? -1 : 0;
  uint32_t length = size;
  CopyValue(r, out, &length);
  return static_cast<int>(length);
}

int OSA_GetResource(int kind, void* out, uint32_t size) {
  bool number = false;
  const char* name = ResourceName(kind, &number);
  if (!name) return OSA_ERR_UNKNOWN_RESOURCE;
  if (!number) {
    char path[1024];
    vault::KeystoreConfigPath(path, sizeof path);
    return OSA_query_registry_value(path, name, 0, out, size);
  }
  Record r;
  if (!LookupInConfiguration(name, &r) || r.type != 'b' || r.value.empty() || r.value.size() > 4)
    return 0;
  uint32_t value = 0;
  for (char c : r.value) value = (value << 8) | static_cast<unsigned char>(c);
  if (out && size >= sizeof value) std::memcpy(out, &value, sizeof value);
  return static_cast<int>(sizeof value);
}

int OSA_Get_VESK_SystemPath(char* out, uint32_t size) {
  Directories d;
  if (!out || !LoadDirectories(&d) || d.system.size() >= size) return -1;
  std::memcpy(out, d.system.c_str(), d.system.size() + 1);
  return 0;
}

int OSA_Get_VESK_UserPath(char* out, uint32_t size) {
  Directories d;
  if (!out || !LoadDirectories(&d) || d.userRoot.size() >= size) return -1;
  std::memcpy(out, d.userRoot.c_str(), d.userRoot.size() + 1);
  return 0;
}

int OSA_cfg_Init(void) {
  Directories d;
  return LoadDirectories(&d) ? 0 : -1;
}

int OSA_cfg_Shutdown(void) { return 0; }

int OSA_cfg_Open(int32_t index, uint32_t flags, OSA_CfgHandle** handle) {
  if (!handle) return -1;
  *handle = nullptr;
  std::string path;
  bool directory = false;
  int rc = -1;
  bool writable = !(flags & OSA_FILE_READONLY);
  // A read-write open may create a user file: not in a directory that is a
  // link or another user's.
  if (IndexPath(index, &path, &directory) && !directory &&
      !(writable && vault::OsaIsUserFile(index) &&
        !KeepUserDirectory(path.substr(0, path.rfind('/'))))) {
    auto* h = static_cast<OSA_CfgHandle*>(std::calloc(1, sizeof(OSA_CfgHandle)));
    int openFlags = writable ? O_RDWR | O_CREAT : O_RDONLY;
    uint64_t word = 0;
    if (h && CheckWord(h, &word) &&
        vault::OsaOpenLocked(path.c_str(), openFlags | O_NOFOLLOW, 0600, &h->file) == 0) {
      h->check = word;
      h->index = index;
      std::lock_guard<std::mutex> hold(g_handlesLock);
      g_liveHandles.insert(h);
      *handle = h;
      rc = 0;
    } else {
      std::free(h);
    }
  }
  Trace("OSA_cfg_Open index %d flags %u: %d", index, flags, rc);
  return rc;
}

int OSA_cfg_Close(OSA_CfgHandle* handle) {
  int rc = WithLiveHandle(handle, [](OSA_CfgHandle* h) {
    g_liveHandles.erase(h);
    int closed = OSA_CloseFile(&h->file);
    h->check = 0;
    g_retiredHandles.push_back(h);
    if (g_retiredHandles.size() > kRetiredHandles) {
      std::free(g_retiredHandles.front());
      g_retiredHandles.pop_front();
    }
    return closed;
  });
  if (rc == OSA_ERR_BAD_HANDLE) Trace("OSA_cfg_Close: bad handle");
  else Trace("OSA_cfg_Close: %d", rc);
  return rc;
}

int OSA_cfg_Read(OSA_CfgHandle* handle, uint32_t offset, void* buffer, uint32_t size,
                 uint32_t* length) {
  int index = -1;
  int rc = WithLiveHandle(handle, [&](OSA_CfgHandle* h) {
    index = h->index;
    return OSA_ReadBytes(&h->file, offset, buffer, size, length);
  });
  if (rc == OSA_ERR_BAD_HANDLE) Trace("OSA_cfg_Read: bad handle");
  else Trace("OSA_cfg_Read index %d offset %u size %u: %d", index, offset, size, rc);
  return rc;
}

int OSA_cfg_Write(OSA_CfgHandle* handle, uint32_t offset, const void* data, uint32_t length,
                  uint32_t* written) {
  int index = -1;
  int rc = WithLiveHandle(handle, [&](OSA_CfgHandle* h) {
    index = h->index;
    // A key file that another name reaches too (a hard link, made before
    // the open or since) is never written through.
    if (!vault::OsaOneName(h->file.fd)) {
      if (written) *written = 0;
      return -1;
    }
    return OSA_WriteBytes(&h->file, offset, data, length, written);
  });
  if (rc == OSA_ERR_BAD_HANDLE) Trace("OSA_cfg_Write: bad handle");
  else Trace("OSA_cfg_Write index %d offset %u length %u: %d", index, offset, length, rc);
  return rc;
}

int OSA_cfg_Delete(int32_t index) {
  std::string path;
  bool directory = false;
  int rc = -1;
  // Gone already counts as deleted, so a repeated delete completes.
  if (IndexPath(index, &path, &directory) && !directory)
    rc = unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
  Trace("OSA_cfg_Delete index %d: %d", index, rc);
  return rc;
}

int OSA_cfg_Status(int32_t index, int32_t* exists, uint32_t* size, char* path) {
  std::string where;
  bool directory = false;
  if (exists) *exists = 0;
  if (size) *size = 0;
  if (!IndexPath(index, &where, &directory)) {
    Trace("OSA_cfg_Status index %d: -1", index);
    return -1;
  }
  struct stat st;
  bool found =
      stat(where.c_str(), &st) == 0 && (directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
  if (exists) *exists = found ? 1 : 0;
  if (size && found && !directory)
    *size = static_cast<uint64_t>(st.st_size) > UINT32_MAX ? UINT32_MAX
                                                           : static_cast<uint32_t>(st.st_size);
  if (path) std::memcpy(path, where.c_str(), where.size() + 1);
  Trace("OSA_cfg_Status index %d: exists %d", index, found ? 1 : 0);
  return 0;
}

int OSA_cfg_Create(int32_t index) {
  std::string path;
  bool directory = false;
  int rc = -1;
  if (IndexPath(index, &path, &directory)) {
    if (index == 0) {
      rc = OSA_Mkdir(path.c_str());
    } else {
      rc = 0;
      if (index == 1 || vault::OsaIsUserFile(index)) {
        // The user's directory is the path's own folder (index 1 ends in "/"),
        // read from the configuration once with it.
        const std::string userDir = path.substr(0, path.rfind('/'));
        struct stat st;
        if (lstat(userDir.c_str(), &st) != 0) {
          // The configured command makes the user's directory as the key
          // store wants it; without one it is made private here.
          rc = vault::OsaTextResource(OSA_RES_MKUSERDIR, nullptr, 0) >= 2
                   ? OSA_MkUserdir(userDir.c_str())
                   : OSA_Mkdir(userDir.c_str());
        }
        if (rc == 0 && !KeepUserDirectory(userDir)) rc = -1;
      }
      if (rc == 0 && !directory) rc = OSA_CreateFile(path.c_str());
    }
  }
  Trace("OSA_cfg_Create index %d: %d", index, rc);
  return rc;
}

int OSA_cfg_Class(char* user, uint32_t userSize) {
  std::string name = UserName();
  if (user && userSize) std::snprintf(user, userSize, "%s", name.c_str());
  int32_t system = 0;
  int32_t userFile = 0;
  OSA_cfg_Status(2, &system, nullptr, nullptr);
  OSA_cfg_Status(12, &userFile, nullptr, nullptr);
  int kind = !system ? -1 : !userFile ? 0 : 1;
  Trace("OSA_cfg_Class: %d", kind);
  return kind;
}

}  // extern "C"
