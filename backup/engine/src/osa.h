// The crypto client's operating-system layer (OSA_): configuration lookup,
// key-store files, files, locks, semaphores, threads, trace, time and random
// helpers. Exported from the engine for the crypto library and other users;
// the engine itself uses only the configuration lookup and a few file calls.
//
// Paths are bounded to 256 bytes with their terminator: a longer path is
// refused (-1), never cut, so a call never touches a different file from the
// one it was given. Files the layer creates are not made through a link.
#pragma once
#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#define OSA_PATH_SIZE 256

// OSA_OpenFile flags.
#define OSA_FILE_READONLY 0x1
#define OSA_FILE_CREATE 0x40

// OSA_GetResource kinds.
#define OSA_RES_DAC 4096
#define OSA_RES_SYNC_PERIOD 4098
#define OSA_RES_SHARED_LIBRARY 4099
#define OSA_RES_DAC2 4100
#define OSA_RES_MKUSERDIR 4101
#define OSA_RES_TRACE 4102
#define OSA_RES_TRACE_FILE 4103
#define OSA_RES_RESTRICTION_LEVEL 4104
#define OSA_ERR_UNKNOWN_RESOURCE (-18)

// A handle that is not one the layer gave out (its check word is wrong).
#define OSA_ERR_BAD_HANDLE (-1400)

#ifdef __cplusplus
extern "C" {
#endif

// A file of the layer: its path and descriptor, locked while open.
typedef struct OSA_FileHandle {
  char path[OSA_PATH_SIZE];
  int fd;
} OSA_FileHandle;

// A key-store file opened by index. Only a handle the layer gave out and has
// not closed is taken (check is tied to the process and the handle's
// address); any other is refused without its memory being read.
typedef struct OSA_CfgHandle {
  uint64_t check;
  int32_t index;
  OSA_FileHandle file;
} OSA_CfgHandle;

typedef pthread_mutex_t OSA_mutex_t;

// Readers share the main lock: the first reader takes it and the last gives
// it back, possibly on another thread, so it is a binary semaphore (a mutex
// may only be unlocked by its owner). count guards readers.
typedef struct OSA_rwlock_t {
  sem_t main;
  pthread_mutex_t count;
  int32_t readers;
  int32_t writer;
} OSA_rwlock_t;

typedef struct OSA_Semaphore {
  pthread_mutex_t lock;
  pthread_cond_t cond;
  uint32_t count;
} OSA_Semaphore;

// Memory.
void* OSA_memchr(const void* data, int value, size_t length);
int OSA_memcmp(const void* a, const void* b, size_t length);
void* OSA_memmove(void* to, const void* from, size_t length);
void* OSA_memset(void* to, int value, size_t length);
void* OSA_memcpy(void* to, const void* from, size_t length);

// Prints text on standard output.
void OSA_WriteAlertMessage(const char* text);

// Configuration lookup. The value's size (text length + 1 for text, the byte
// count for bytes), 0 when not found, -1 when the file cannot be opened; the
// value is copied only when it fits size.
int OSA_query_registry_value(const char* file, const char* name, int reserved, void* out,
                             uint32_t size);
// One record (name:type:length:value) from file's current position. *length
// in: room at value; out: the value's size (text with its terminator), the
// value copied only when it fits. 0, or -1 at the end or on a line that does
// not parse.
int OSA_unxCfgRead(FILE* file, char* name, uint32_t nameSize, char* type, void* value,
                   uint32_t* length);
// Appends one record: type 's' text (length ignored), 'b' bytes. A name
// holding ':' or a line break, or text holding a line break, is refused (-1).
int OSA_unxCfgWrite(FILE* file, const char* name, char type, const void* value, uint32_t length);
// Reads from the start of file until the name matches; as OSA_unxCfgRead,
// -1 when not found.
int OSA_unxCfgLookup(FILE* file, const char* name, char* type, void* value, uint32_t* length);
// A value of the key-store configuration by kind: size as
// OSA_query_registry_value; number kinds give a uint32_t (out of 4 bytes)
// from up to 4 big-endian bytes; any other kind -18.
int OSA_GetResource(int kind, void* out, uint32_t size);

// Key-store directories: "ConfigDirectory", and "UserDirectoryRoot" (the
// configuration directory when missing or outside 2 to 199 bytes). 0 or -1.
int OSA_Get_VESK_SystemPath(char* out, uint32_t size);
int OSA_Get_VESK_UserPath(char* out, uint32_t size);

// Key-store files by index: 0 the configuration directory, 1 the user
// directory (root/uid/), 4, 6, 12, 13 files of the user directory, others
// files of the configuration directory (named by the "KeyFile<index>"
// record). 0 or -1; a handle that fails its check OSA_ERR_BAD_HANDLE.
int OSA_cfg_Init(void);
int OSA_cfg_Shutdown(void);
// Opens a file index (flag OSA_FILE_READONLY, else read-write, creating a
// missing file with 0600).
int OSA_cfg_Open(int32_t index, uint32_t flags, OSA_CfgHandle** handle);
int OSA_cfg_Close(OSA_CfgHandle* handle);
int OSA_cfg_Read(OSA_CfgHandle* handle, uint32_t offset, void* buffer, uint32_t size,
                 uint32_t* length);
int OSA_cfg_Write(OSA_CfgHandle* handle, uint32_t offset, const void* data, uint32_t length,
                  uint32_t* written);
int OSA_cfg_Delete(int32_t index);
// exists 1 or 0, size of a file, path (OSA_PATH_SIZE bytes); any may be null.
int OSA_cfg_Status(int32_t index, int32_t* exists, uint32_t* size, char* path);
// Makes the directory of index (the user directory through "MkUserDir") and,
// for a file index, the empty file (0600); what exists is kept. The user
// directory must be a directory of this user, not a link (else -1); one of
// another mode is set to 0700, as the layer makes it. A read-write open of a
// user file holds it to the same.
int OSA_cfg_Create(int32_t index);
// -1 when key-store file 2 is missing, 0 when file 12 is, else 1; the
// caller's numeric user ID as text into user.
int OSA_cfg_Class(char* user, uint32_t userSize);

// Module flag.
int OSA_Initialize(void);
int OSA_Deinitialize(void);
int OSA_GetModuleHandle(void);
int OSA_DisableShutDownEvents(void);
// 1 while initialised (between OSA_Initialize and OSA_Deinitialize).
int OSA_IsInitialized(void);

int OSA_CreateContext(void** context);
int OSA_DestroyContext(void* context);

void OSA_Delay(uint32_t milliseconds);
void OSA_YieldExecution(int32_t how);

// Trace: lines go to the "TraceFile" (default /tmp/vesk.log) only while
// "Trace" is non-zero, appended, never through a link or into a file of
// another owner. ident null keeps the identifier ("OSA/VESK:" by default).
void OSA_openlog(const char* ident);
void OSA_closelog(void);
void OSA_syslog(const char* format, ...) __attribute__((format(printf, 1, 2)));

int OSA_mutex_init(OSA_mutex_t* mutex);
int OSA_mutex_lock(OSA_mutex_t* mutex);
int OSA_mutex_trylock(OSA_mutex_t* mutex);
int OSA_mutex_unlock(OSA_mutex_t* mutex);
int OSA_mutex_destroy(OSA_mutex_t* mutex);

int OSA_rw_init(OSA_rwlock_t* lock);
int OSA_rw_rdlock(OSA_rwlock_t* lock);
int OSA_rw_wrlock(OSA_rwlock_t* lock);
int OSA_rw_unlock(OSA_rwlock_t* lock);
// A writer becomes the first reader without letting another writer in.
int OSA_rw_wr2rdlock(OSA_rwlock_t* lock);
int OSA_rw_destroy(OSA_rwlock_t* lock);

// Counting semaphore. A wait of -1 waits for ever; another value is a
// time-out in milliseconds: 0, or -1 when it ran out.
int OSA_AllocSemaphore(OSA_Semaphore** semaphore, uint32_t count);
int OSA_FreeSemaphore(OSA_Semaphore* semaphore);
int OSA_PostSemaphore(OSA_Semaphore* semaphore);
int OSA_WaitOnSemaphore(OSA_Semaphore* semaphore, int32_t milliseconds);
int OSA_WaitForeverOnSemaphore(OSA_Semaphore* semaphore);
int OSA_QuerySemaphore(OSA_Semaphore* semaphore, uint32_t* count);

// Spin flag (1 free, 0 taken): takes it and returns the old value (1 when
// the caller got it); clear_set frees it.
int32_t OSA_test_and_set(volatile int32_t* flag);
void OSA_clear_set(volatile int32_t* flag);

int OSA_pthread_create(pthread_t* thread, void* (*run)(void*), void* argument);
int OSA_pthread_join(pthread_t thread, void** result);
void OSA_pthread_exit(void* result);
int OSA_pthread_kill(pthread_t thread, int signal);
pthread_t OSA_pthread_self(void);
int OSA_pthread_equal(pthread_t a, pthread_t b);

uint32_t OSA_GetTODULong(void);
// Fills buffer from /dev/urandom (then mixes in timing and process values);
// -1, the buffer wiped, when it cannot be read.
int OSA_GetRandom(void* buffer, uint32_t size);

// Bytes of a NUL-terminated UTF-16 text with its terminator; its units.
uint32_t OSA_UnicodeSize(const uint16_t* text);
uint32_t OSA_UnicodeLength(const uint16_t* text);

// Files: 0, or -1 on failure or a path of 256 bytes or more.
// OSA_FILE_READONLY opens read-only (locked shared), else read-write (locked
// exclusive); OSA_FILE_CREATE creates or empties the file with 0644 (not
// with OSA_FILE_READONLY), never through a link, emptied only once locked.
// Only plain files are opened, read or sized: a FIFO or device is refused.
int OSA_OpenFile(const char* path, uint32_t flags, OSA_FileHandle* handle);
int OSA_CloseFile(OSA_FileHandle* handle);
int OSA_FileExist(const char* path);
int OSA_GetFileSize(const char* path, uint32_t* size);
int OSA_ReadBytes(OSA_FileHandle* handle, uint32_t offset, void* buffer, uint32_t size,
                  uint32_t* length);
int OSA_WriteBytes(OSA_FileHandle* handle, uint32_t offset, const void* data, uint32_t length,
                   uint32_t* written);
// The whole file in memory from malloc (the caller frees it).
int OSA_ReadFile(const char* path, void** data, uint32_t* length);
// Replaces the file with data (0600), whole or not at all.
int OSA_WriteFile(const char* path, const void* data, uint32_t length);
// Copies in 4096-byte steps; the target is replaced whole or not at all.
int OSA_CopyFile(const char* from, const char* to);
// Creates an empty file (0600); an existing file is kept.
int OSA_CreateFile(const char* path);
// A directory with 0700; an existing directory is fine.
int OSA_Mkdir(const char* path);
int OSA_DeleteFile(const char* path);
// Copies path into out (256 bytes).
int OSA_ExpandPath(const char* path, char* out);
// Runs the configured "MkUserDir" command (an absolute program and its
// words, run without a shell) with directory as one more argument ("./"
// before a relative one, so it is never read as an option); 0 when it exits
// with 0. The command gets only a search path in its environment and only
// the standard descriptors.
int OSA_MkUserdir(const char* directory);

#ifdef __cplusplus
}

namespace vault {
// Key-store indexes 4, 6, 12 and 13 are the user's files.
inline bool OsaIsUserFile(int index) {
  return index == 4 || index == 6 || index == 12 || index == 13;
}
// True when path is set and shorter than 256 bytes.
bool OsaPathFits(const char* path);
// Opens path (open flags, mode for a new file) without waiting on it and
// keeps the descriptor only when it is a plain file: a FIFO, device or
// directory is never read or waited on. The descriptor, or -1.
int OsaOpenRegular(const char* path, int openFlags, unsigned mode);
// Opens path as OsaOpenRegular into handle and locks it, shared when
// read-only, else exclusive.
int OsaOpenLocked(const char* path, int openFlags, unsigned mode, OSA_FileHandle* handle);
// True when the open file fd is reached by this name alone: writing a file
// with a second (hard) link would change what that other name holds.
bool OsaOneName(int fd);
// Writes data into a new file (0600) beside path and puts it in place only
// when it is whole, replacing what stood there (a link included) without
// following it.
enum class OsaReplaceResult { kDone, kCreateFailed, kWriteFailed, kCommitFailed };
OsaReplaceResult OsaReplaceFile(const char* path, const void* data, size_t length);
// A text value of the configuration file: 0 when not found, when the record
// holds bytes (they carry no terminator) or when the text does not fit size;
// -1 when the file cannot be opened; else the text's size with its
// terminator, copied into out. A null out asks for the size only.
int OsaQueryText(const char* file, const char* name, char* out, uint32_t size);
// The text value of an OSA_GetResource text kind, as OsaQueryText;
// OSA_ERR_UNKNOWN_RESOURCE for any other kind.
int OsaTextResource(int kind, char* out, uint32_t size);
}  // namespace vault
#endif
