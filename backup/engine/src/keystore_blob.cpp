// The key-store blob: build, check and unpack. All 32-bit numbers
// big-endian.
//   blob:      magic, 20 + n, digest of the ciphertext, ciphertext (n bytes)
//   plaintext: magic, digest of [24, end), 13, entries..., magic
//   entry:     magic, offset of the next entry, file index, length, bytes
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "keystore.h"
#include "osa.h"
#include "vsk_client.h"

namespace {

// Opens the blob, the plaintext and each entry, and closes the plaintext; a reader refuses data
// where it is missing from one of these places.
constexpr uint32_t kMagic = 0x33313938;
constexpr int kCheckFailed = -1416;
constexpr int kTooSmall = -1409;
constexpr int kNoMemory = -1431;
constexpr int kBadContent = -14000;
constexpr int kNoUserDir = -14001;
constexpr int kNoUser = -14002;
constexpr int kCreateFailed = -14003;
constexpr int kShortWrite = -14004;
constexpr int kNoConfigDir = -14012;
constexpr int kListFailed = -14013;
constexpr int kAclFailed = -14014;
constexpr int kRestoreAclFailed = -14015;
constexpr int kReadFailed = -14017;

void put4byteInt(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t get4byteInt(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// "ConfigDirectory" of the key store's configuration (1 to 200 bytes).
bool ConfigDirectory(char (&out)[201]) {
  char path[1024];
  vault::KeystoreConfigPath(path, sizeof path);
  // The buffer has one byte more than the longest accepted directory, which leaves room for the
  // terminator.
  int size = vault::OsaQueryText(path, "ConfigDirectory", out, sizeof out);
  return size >= 1 && size <= 200;
}

// Size of an existing key-store file; false when it does not exist.
bool FileSize(const char* path, uint64_t* size, bool* unreadable) {
  struct stat st;
  *unreadable = false;
  if (stat(path, &st) != 0) {
    // Only a missing file may be skipped. Any other stat failure returns true with unreadable set,
    // so the callers stop instead of leaving the file out of the backup unnoticed.
    if (errno != ENOENT) *unreadable = true;
    return errno != ENOENT;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool ReadWhole(const char* path, uint8_t* out, uint64_t length) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint64_t done = 0;
  // read may deliver less than asked, so it is repeated. A file that has shrunk since it was
  // measured fails, and one that has grown is read only up to length.
  while (done < length) {
    ssize_t n = read(fd, out + done, length - done);
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  close(fd);
  return done == length;
}

// Checks the plaintext's magic, inner digest and count word.
bool PlaintextValid(const uint8_t* plain, uint32_t length) {
  uint8_t digest[20];
  // 32 bytes are the 28-byte header and the closing magic. The length is tested first because the
  // reads and the subtraction after it rely on it.
  return length >= 32 && get4byteInt(plain) == kMagic && get4byteInt(plain + 24) == 13 &&
         vault::keystoreDigest(plain + 24, length - 24, digest, 20) == 0 &&
         std::memcmp(digest, plain + 4, 20) == 0;
}

}  // namespace

extern "C" {

int GetCfgFileName(const char* user, int index, char* out) {
  if (index < 2 || index > 13 || !out) return -1;
  char directory[201];
  if (!ConfigDirectory(directory)) return -1;
  char cfg[1024];
  vault::KeystoreConfigPath(cfg, sizeof cfg);
  char record[32];
  char name[201];
  std::snprintf(record, sizeof record, "KeyFile%d", index);
  int size = vault::OsaQueryText(cfg, record, name, sizeof name);
  // A name with a slash is refused, so the file lies directly in the directory chosen below.
  if (size < 2 || size > 200 || std::strchr(name, '/')) return -1;
  // With directory /k, user 501 and name a.db, a user file becomes /k/501/a.db and a shared one
  // /k/a.db.
  int n = vault::OsaIsUserFile(index)
              ? std::snprintf(out, 256, "%s/%s/%s", directory, user ? user : "", name)
              : std::snprintf(out, 256, "%s/%s", directory, name);
  return n > 0 && n < 256 ? 0 : -1;
}

int GetVESKUserDir(const char* name, char* out) {
  char directory[201];
  if (!name || !out || !ConfigDirectory(directory)) return -1;
  int n = std::snprintf(out, 256, "%s/%s", directory, name);
  return n > 0 && n < 256 ? 0 : -1;
}

int VESKBACK_GetUserName(char* out) {
  if (!out) return -1;
  std::snprintf(out, 32, "%ld", static_cast<long>(getuid()));
  return 0;
}

int VESKBACK_GetBufferSize(const char* user, uint32_t userLength, uint32_t* size) {
  if (!user || userLength == 0 || !size) return kNoUser;
  char directory[201];
  if (!ConfigDirectory(directory)) return kNoConfigDir;
  uint64_t total = 0;
  for (int index = 2; index <= 13; ++index) {
    char path[256];
    uint64_t length = 0;
    bool unreadable = false;
    if (GetCfgFileName(user, index, path) != 0 || !FileSize(path, &length, &unreadable)) continue;
    if (unreadable) {
      *size = 0;
      return 1;
    }
    // A generous estimate for each file: 3000 bytes count as 4000 + 2560 = 6560, while its entry
    // takes 3016. With no files at all the size is 0, which VESKBACK_GetBackupData answers with
    // 112.
    total += (4 * length + 2) / 3 + 2560;
  }
  // Checked while the sum is still 64 bits wide, before it is narrowed.
  if (total > 0x7fffffff) return kTooSmall;
  *size = static_cast<uint32_t>(total);
  return 0;
}

int VESKBACK_GetBackupData(const char* passphrase, const char* user, uint32_t userLength,
                           uint8_t* blob, uint32_t* blobLength) {
  if (!user || userLength == 0) return kNoUser;
  if (!passphrase || !blob || !blobLength) return -1400;
  char directory[201];
  if (!ConfigDirectory(directory)) return -14;
  // blobLength carries the buffer's capacity in and the blob's length out, or 0 when building the
  // blob fails.
  uint32_t room = *blobLength;
  // 56 bytes are the 28-byte blob header and the 28-byte plaintext header; spaceLeft below starts
  // without them.
  if (room <= 56) return 112;
  uint8_t* plain = static_cast<uint8_t*>(std::calloc(room, 1));
  if (!plain) return kNoMemory;
  put4byteInt(plain, kMagic);
  put4byteInt(plain + 24, 13);
  uint32_t at = 28;
  uint64_t spaceLeft = room - 56;
  int rc = 0;
  for (int index = 2; index <= 13 && rc == 0; ++index) {
    char path[256];
    uint64_t length = 0;
    bool unreadable = false;
    if (GetCfgFileName(user, index, path) != 0 || !FileSize(path, &length, &unreadable)) continue;
    if (unreadable) { rc = kReadFailed; break; }
    // The 16 bytes are the entry's header. With room 1000, spaceLeft is 944; a file of 900 bytes
    // takes 916 and leaves 28, of which the closing magic needs 4.
    if (length + 16 >= spaceLeft) { rc = kTooSmall; break; }
    uint32_t next = at + 16 + static_cast<uint32_t>(length);
    put4byteInt(plain + at, kMagic);
    put4byteInt(plain + at + 4, next);
    put4byteInt(plain + at + 8, static_cast<uint32_t>(index));
    put4byteInt(plain + at + 12, static_cast<uint32_t>(length));
    if (!ReadWhole(path, plain + at + 16, length)) rc = kReadFailed;
    at = next;
    spaceLeft -= length + 16;
  }
  if (rc == 0 && spaceLeft <= 4) rc = kTooSmall;
  uint64_t handle = 0;
  bool started = false;
  if (rc == 0) {
    put4byteInt(plain + at, kMagic);
    at += 4;
    rc = VSK_Init(&handle);
    started = rc == 0;
  }
  // The digest covers everything from the count word to the closing magic, so it can only be taken
  // once the last entry and that magic are in place.
  if (rc == 0) rc = vault::keystoreDigest(plain + 24, at - 24, plain + 4, 20);
  // Goes in as the space behind the blob header and comes back as the length of the ciphertext.
  uint32_t n = room - 28;
  if (rc == 0) rc = vault::keystorePbeCrypt(0, passphrase, plain, at, blob + 28, &n);
  if (rc == 0) {
    put4byteInt(blob, kMagic);
    // Counts what follows the first 8 bytes: the 20-byte digest and the ciphertext. For n = 1000
    // it is 1020, and the blob has 1028 bytes.
    put4byteInt(blob + 4, n + 20);
    rc = vault::keystoreDigest(blob + 28, n, blob + 8, 20);
  }
  if (rc == 0) {
    *blobLength = n + 28;
  } else {
    vault::Wipe(blob, room);
    *blobLength = 0;
  }
  // The plaintext holds the key-store files themselves, so the whole buffer is wiped on success
  // and failure before it is freed.
  vault::Wipe(plain, room);
  std::free(plain);
  if (started) VSK_Shutdown();
  return rc;
}

int VESKBACK_CheckBackupData(const char* passphrase, const uint8_t* blob, uint32_t blobLength) {
  if (!blob || blobLength <= 27 || !passphrase) return kCheckFailed;
  uint64_t handle = 0;
  int rc = VSK_Init(&handle);
  if (rc != 0) return rc;
  uint8_t digest[20];
  // The sum is formed in 64 bits because a stored length such as 0xffffffff would wrap to 7 in 32.
  // Length and outer digest are checked before anything is decrypted.
  if (get4byteInt(blob) != kMagic || uint64_t{get4byteInt(blob + 4)} + 8 != blobLength ||
      vault::keystoreDigest(blob + 28, blobLength - 28, digest, 20) != 0 ||
      std::memcmp(digest, blob + 8, 20) != 0)
    rc = kCheckFailed;
  uint8_t* plain = nullptr;
  uint32_t plainLength = blobLength;
  if (rc == 0) {
    plain = static_cast<uint8_t*>(std::malloc(blobLength));
    if (!plain) rc = kNoMemory;
  }
  if (rc == 0 &&
      (vault::keystorePbeCrypt(1, passphrase, blob + 28, blobLength - 28, plain,
                               &plainLength) != 0 ||
       !PlaintextValid(plain, plainLength)))
    rc = kCheckFailed;  // a wrong password shows here
  if (plain) {
    vault::Wipe(plain, blobLength);
    std::free(plain);
  }
  VSK_Shutdown();
  return rc;
}

int RestoreACLs(const char* userName, const char* directory) {
  struct passwd* pw = userName ? getpwnam(userName) : nullptr;
  if (!pw) return kNoUser;
  // The directory and its entries are reached without following a link: a
  // link planted at or in the key store must not hand its target to the
  // user or change its rights.
  int fd = directory ? open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
  // On success the stream owns fd and closedir closes it too; only when fdopendir fails must fd be
  // closed separately.
  DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!dir) {
    if (fd >= 0) close(fd);
    return kNoConfigDir;
  }
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // therefore cleared before each call, as the calls in the loop may set it.
  errno = 0;
  int rc = 0;
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
    struct stat st;
    // A link is no key file: left as it is, its target untouched.
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      errno = 0;
      continue;
    }
    if (fchownat(fd, name, pw->pw_uid, pw->pw_gid, AT_SYMLINK_NOFOLLOW) != 0) {}  // not checked
    if (fchmodat(fd, name, 0600, AT_SYMLINK_NOFOLLOW) != 0) { rc = kAclFailed; break; }
    errno = 0;
  }
  if (rc == 0 && errno != 0) rc = kListFailed;
  // Works on the open descriptor, so it has to come before closedir.
  if (rc == 0 && (fchown(fd, pw->pw_uid, pw->pw_gid) != 0 || fchmod(fd, 0700) != 0))
    rc = kAclFailed;
  closedir(dir);
  return rc;
}

int VESKBACK_RestoreBackupData(const char* passphrase, const char* userName,
                               uint32_t userNameLength, const uint8_t* blob, uint32_t blobLength) {
  if (!userName || userNameLength == 0) return kNoUser;
  char directory[201];
  if (!ConfigDirectory(directory)) return kNoConfigDir;
  if (!blob || blobLength < 28) return kCheckFailed;
  // Tests password and digests in a VSK session of its own and wipes its plaintext, so the blob is
  // decrypted a second time below.
  int rc = VESKBACK_CheckBackupData(passphrase, blob, blobLength);
  if (rc != 0) return rc;
  uint64_t handle = 0;
  rc = VSK_Init(&handle);
  if (rc != 0) return rc;
  uint32_t room = blobLength + 1024;
  uint8_t* plain = static_cast<uint8_t*>(std::malloc(room));
  uint32_t plainLength = room;
  if (!plain) rc = kNoMemory;
  else if (get4byteInt(blob) != kMagic || uint64_t{get4byteInt(blob + 4)} + 8 != blobLength ||
           vault::keystorePbeCrypt(1, passphrase, blob + 28, blobLength - 28, plain,
                                   &plainLength) != 0)
    rc = kBadContent;
  struct passwd* pw = rc == 0 ? getpwnam(userName) : nullptr;
  if (rc == 0 && !pw) rc = kNoUser;
  // Fixed buffers from here on: no allocation may throw past the wipe of
  // the plaintext below.
  char uid[32] = {0};
  char userDir[256] = {0};
  if (rc == 0) {
    // The numeric ID is copied as text at once, because pw points to storage that a later getpwnam
    // call may overwrite.
    std::snprintf(uid, sizeof uid, "%lu", static_cast<unsigned long>(pw->pw_uid));
    std::snprintf(userDir, sizeof userDir, "%s/%s", directory, uid);  // 200 + 1 + 20 at most
    // Each leading part in turn, then the whole path.
    for (char* slash = userDir + 1; rc == 0; ++slash) {
      slash = std::strchr(slash, '/');
      if (slash) *slash = '\0';
      if (mkdir(userDir, 0700) != 0 && errno != EEXIST) rc = kNoUserDir;
      if (!slash) break;
      *slash = '/';
    }
    // The user's files go into a directory of the key store, not through a
    // link to one elsewhere.
    struct stat st;
    // mkdir reports EEXIST for a plain file or a link as well, so the final path is looked at
    // itself.
    if (rc == 0 && (lstat(userDir, &st) != 0 || !S_ISDIR(st.st_mode))) rc = kNoUserDir;
  }
  if (rc == 0 && !PlaintextValid(plain, plainLength)) rc = kBadContent;
  // Every entry must lie wholly before the closing magic and name the next
  // entry exactly; anything else is damage. The whole walk is checked before
  // the first file is written.
  bool userFileWritten = false;
  // PlaintextValid has assured at least 32 bytes, so end is 28 or more and points at the closing
  // magic.
  uint32_t end = rc == 0 ? plainLength - 4 : 0;
  for (int pass = 0; pass < 2 && rc == 0; ++pass) {
    uint32_t at = 28;
    while (rc == 0 && at < end) {
      if (end - at < 16 || get4byteInt(plain + at) != kMagic) { rc = kBadContent; break; }
      uint32_t next = get4byteInt(plain + at + 4);
      int index = static_cast<int>(get4byteInt(plain + at + 8));
      uint32_t length = get4byteInt(plain + at + 12);
      // The length is tested first, so the sum after it cannot wrap. An entry at 28 with 100 bytes
      // must name 144 as the next.
      if (length > end - at - 16 || next != at + 16 + length) { rc = kBadContent; break; }
      char path[256];
      // An entry whose index is out of range or has no configured file name is passed over without
      // an error.
      if (pass == 1 && index >= 2 && index <= 13 && GetCfgFileName(uid, index, path) == 0) {
        // As the layer writes a file: whole or not at all, replacing a link
        // at the path rather than writing through it.
        vault::OsaReplaceResult written = vault::OsaReplaceFile(path, plain + at + 16, length);
        if (written == vault::OsaReplaceResult::kCreateFailed) { rc = kCreateFailed; break; }
        if (written != vault::OsaReplaceResult::kDone) rc = kShortWrite;
        if (vault::OsaIsUserFile(index)) userFileWritten = true;
      }
      at = next;
    }
    // The walk must land exactly on the closing magic.
    if (rc == 0 && (at != end || get4byteInt(plain + end) != kMagic)) rc = kBadContent;
  }
  // The new user files are handed to the user only after both passes have succeeded; with shared
  // files alone the directory keeps its owner and rights.
  if (rc == 0 && userFileWritten && RestoreACLs(userName, userDir) != 0)
    rc = kRestoreAclFailed;
  if (plain) {
    vault::Wipe(plain, room);
    std::free(plain);
  }
  VSK_Shutdown();
  return rc;
}

}  // extern "C"
