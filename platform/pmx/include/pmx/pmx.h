/*
 * libpmx: the system abstraction library under the toolbox.
 *
 * Plain C calls over POSIX for module start-up and clean-up, memory tags and
 * tagged allocation, loading shared libraries and resolving their symbols,
 * files and directories, mutexes, reader/writer locks, conditions,
 * thread-local keys, threads, sleep and the clock.
 *
 * Every call returns an int code: 0 (PMX_OK) on success, otherwise one of the
 * negative PMX_ERR_ codes below. Handles are opaque: the library hands out
 * numbers that it looks up in its own tables on every call, so a stale or
 * foreign handle is refused with PMX_ERR_BAD_HANDLE (or PMX_ERR_LOCK_FAILED
 * for the lock calls) instead of being followed. Calls that destroy, close or
 * free a handle take the address of the caller's slot and clear it.
 *
 * Thread-safety: every call may be made from any thread at any time. A lock
 * handle is shared by the threads that use it; a file or directory handle is
 * safe to share, but positioned reads and writes on one file from several
 * threads need the caller's own ordering if they overlap.
 */
#ifndef PMX_PMX_H
#define PMX_PMX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define PMX_API __attribute__((visibility("default")))
#else
#define PMX_API
#endif

/* ---- result codes ---------------------------------------------------- */
#define PMX_OK                    0
#define PMX_ERR_NOT_STARTED   (-5980) /* clean-up without a matching start-up */
#define PMX_ERR_IN_USE        (-5981) /* memory tag freed with live blocks */
#define PMX_ERR_NO_SPACE      (-5983) /* file system full */
#define PMX_ERR_ACCESS        (-5984) /* permission denied */
#define PMX_ERR_IO            (-5985) /* other operating-system failure */
#define PMX_ERR_LOAD_FAILED   (-5986) /* library exists but cannot be loaded */
#define PMX_ERR_NO_SYMBOL     (-5987) /* symbol not found in the module */
#define PMX_ERR_THREAD        (-5988) /* thread cannot be created or joined */
#define PMX_ERR_BUSY          (-5989) /* try-acquire: held by another */
#define PMX_ERR_NO_MEMORY     (-5990)
#define PMX_ERR_BAD_HANDLE    (-5991) /* unknown, stale or foreign handle */
#define PMX_ERR_EXISTS        (-5992) /* file or directory exists already */
#define PMX_ERR_NOT_FOUND     (-5993) /* file, directory, module or name not found */
#define PMX_ERR_TIMEOUT       (-5994) /* condition wait timed out */
#define PMX_ERR_EOF           (-5995) /* end of file, end of a directory listing */
#define PMX_ERR_LOCK_FAILED   (-5996) /* lock cannot be taken or released */
#define PMX_ERR_BAD_PARAM     (-5997) /* null pointer, bad flag or range */

/* Short English text for a code (never null). */
PMX_API const char* Pmx_ErrorText(int code);

/* ---- opaque handles -------------------------------------------------- */
typedef struct Pmx_ModHandle   Pmx_ModHandle_t;
typedef struct Pmx_MemTag      Pmx_MemTag_t;
typedef struct Pmx_FileHandle  Pmx_FileHandle_t;
typedef struct Pmx_DirHandle   Pmx_DirHandle_t;
typedef struct Pmx_Mutex       Pmx_Mutex_t;
typedef struct Pmx_RWLock      Pmx_RWLock_t;
typedef struct Pmx_Cond        Pmx_Cond_t;
typedef struct Pmx_TLSKey      Pmx_TLSKey_t;
typedef struct Pmx_Thread      Pmx_Thread_t;

/* ---- start-up and clean-up ------------------------------------------- */
/* Counts one use of the library by a module (null: a module without a
 * handle). `flags` is reserved and must be 0. Each start-up is matched by one
 * clean-up; a clean-up without one returns PMX_ERR_NOT_STARTED. */
PMX_API int Pmx_Startup(Pmx_ModHandle_t* module, unsigned flags);
PMX_API int Pmx_Cleanup(Pmx_ModHandle_t* module);
/* Current start-up count of a module (null: modules without a handle). */
PMX_API int Pmx_StartupCount(Pmx_ModHandle_t* module, unsigned* count);

/* ---- memory tags ----------------------------------------------------- */
/* A tag counts the blocks allocated under it, so a leak is visible. `module`
 * may be null. Freeing a tag that still has live blocks writes one report
 * line to stderr and returns PMX_ERR_IN_USE; the blocks stay valid and may
 * still be freed with Pmx_free. The slot is cleared in both cases. */
PMX_API int Pmx_AllocMemTag(Pmx_ModHandle_t* module, Pmx_MemTag_t** tag);
PMX_API int Pmx_FreeMemTag(Pmx_MemTag_t** tag);
/* Live blocks and bytes under a tag; a null tag gives the untagged counts. */
PMX_API int Pmx_MemTagStats(Pmx_MemTag_t* tag, uint64_t* liveBlocks,
                            uint64_t* liveBytes);
/* Allocation under a tag (null: untagged). Returns null when out of memory
 * or when the tag is unknown. Pmx_free accepts null. */
PMX_API void* Pmx_malloc(size_t size, Pmx_MemTag_t* tag);
PMX_API char* Pmx_strdup(const char* text, Pmx_MemTag_t* tag);
PMX_API void  Pmx_free(void* block);

/* ---- shared libraries ------------------------------------------------ */
/* `path` is a file path (holds "/") or a bare module name such as
 * "vaultcore", looked up as lib<name>.so in $AXD_MODULES_DIR, then in the
 * axd-modules folder beside libpmx and in libpmx's own folder. Loading the
 * same library again returns the same handle and counts one more load. A
 * module's name is its file name without "lib" and ".so". */
PMX_API int Pmx_ModLoad(const char* path, Pmx_ModHandle_t** module);
/* Why this thread's last Pmx_ModLoad failed to load a library (the dynamic
 * loader's message, or the file's error), "" after one that succeeded. Valid
 * until the thread's next Pmx_ModLoad. */
PMX_API const char* Pmx_ModLoadError(void);
/* Drops one load; the last one unloads the library and retires the handle. */
PMX_API int Pmx_ModUnload(Pmx_ModHandle_t* module);
/* Finds a library already in the process by module name ("TulvaneMgr") or by
 * path, without counting a load. PMX_ERR_NOT_FOUND when it is not loaded. */
PMX_API int Pmx_ModGetHandle(const char* nameOrPath, Pmx_ModHandle_t** module);
/* Name of a module, copied NUL-terminated; PMX_ERR_BAD_PARAM if it does not fit. */
PMX_API int Pmx_ModGetName(Pmx_ModHandle_t* module, char* buffer, size_t size);
PMX_API int Pmx_ModResolveSym(Pmx_ModHandle_t* module, const char* name,
                              void** symbol);
/* Releases one resolution of `name`; PMX_ERR_NOT_FOUND if none is held. */
PMX_API int Pmx_ModUnResolveSym(Pmx_ModHandle_t* module, const char* name);

/* ---- files ----------------------------------------------------------- */
#define PMX_FILE_READ          0x001u
#define PMX_FILE_WRITE         0x002u
#define PMX_FILE_WRITE_THROUGH 0x008u /* each write is on disk, with its metadata,
                                         before it returns */
#define PMX_FILE_CREATE        0x100u /* create when missing, keep when present */
#define PMX_FILE_TRUNCATE      0x200u /* empty an existing file */
/* Create a new file only: anything already at the path, a symbolic link
 * included (dangling or not, never followed), gives PMX_ERR_EXISTS. */
#define PMX_FILE_CREATE_NEW    0x400u
/* `hints`: PMX_FILE_HINT_SEQUENTIAL when the file is read from start to end.
 * `permissions`: mode bits of a created file, 0 for owner read/write only. */
#define PMX_FILE_HINT_SEQUENTIAL 0x1u
PMX_API int Pmx_FileOpen(const char* path, unsigned flags, unsigned hints,
                         unsigned permissions, Pmx_FileHandle_t** file);
PMX_API int Pmx_FileClose(Pmx_FileHandle_t** file);
/* Reads up to `length` bytes at `offset`. Fewer bytes because the file ends
 * give PMX_ERR_EOF with `*bytesRead` set to what was read. */
PMX_API int Pmx_FileRead(Pmx_FileHandle_t* file, uint64_t offset, void* buffer,
                         uint32_t length, uint32_t* bytesRead);
/* Writes all `length` bytes at `offset`, or returns the failure with
 * `*bytesWritten` set to what reached the file. */
PMX_API int Pmx_FileWrite(Pmx_FileHandle_t* file, uint64_t offset,
                          const void* data, uint32_t length,
                          uint32_t* bytesWritten);
/* Moves the file's position: whence 0 from the start, 1 from the current
 * position, 2 from the end. The position is only a bookmark for the caller;
 * reads and writes name their offset. */
PMX_API int Pmx_FileSeek(Pmx_FileHandle_t* file, int64_t offset, int whence,
                         uint64_t* newPosition);
PMX_API int Pmx_FileSize(Pmx_FileHandle_t* file, uint64_t* size);
/* Flushes the file's writes and metadata to disk (fsync). A write-through
 * file has nothing to flush: the commit returns at once. */
PMX_API int Pmx_FileCommit(Pmx_FileHandle_t* file);
PMX_API int Pmx_FileDelete(const char* path);
/* Renames over an existing destination in one step (same file system). */
PMX_API int Pmx_FileRename(const char* from, const char* to);

/* ---- directories ----------------------------------------------------- */
#define PMX_ATTR_DIRECTORY 0x10u
typedef struct Pmx_DirEntry {
  char name[256];
  unsigned attributes; /* PMX_ATTR_DIRECTORY for a directory */
  uint64_t size;       /* bytes, for a file */
} Pmx_DirEntry_t;
PMX_API int Pmx_DirCreate(const char* path); /* PMX_ERR_EXISTS when present */
/* Lists the entries whose names match `pattern` ("*" any text, "?" one
 * character; null means "*"), sorted by name, without "." and "..". */
PMX_API int Pmx_DirOpen(const char* path, const char* pattern,
                        Pmx_DirHandle_t** dir);
/* Next entry, or PMX_ERR_EOF after the last. */
PMX_API int Pmx_DirRead(Pmx_DirHandle_t* dir, Pmx_DirEntry_t* entry);
PMX_API int Pmx_DirClose(Pmx_DirHandle_t** dir);
/* Bytes available to the caller on the file system that holds `path`. */
PMX_API int Pmx_DirFreeSpace(const char* path, uint64_t* bytes);
/* The free space figure, for tests; off at the start. With `on` 1,
 * Pmx_DirFreeSpace answers `bytes` for every path that exists (a missing
 * path still fails); with 0 it measures again. */
PMX_API int Pmx_DirSetFreeSpace(int on, uint64_t bytes);

/* ---- mutexes --------------------------------------------------------- */
/* Pmx_MutexCreate makes a plain mutex: its owner taking it again fails with
 * PMX_ERR_LOCK_FAILED instead of deadlocking. Pmx_LMutexCreate makes a
 * recursive one that its owner may take again; `spinCount` tries are made
 * before the caller blocks. Acquiring a destroyed mutex, or one destroyed
 * while waiting, fails with PMX_ERR_LOCK_FAILED. */
PMX_API int Pmx_MutexCreate(Pmx_Mutex_t** mutex);
PMX_API int Pmx_LMutexCreate(Pmx_Mutex_t** mutex, unsigned spinCount);
PMX_API int Pmx_MutexAcquire(Pmx_Mutex_t* mutex);
PMX_API int Pmx_MutexTryAcquire(Pmx_Mutex_t* mutex); /* 0 taken, PMX_ERR_BUSY */
PMX_API int Pmx_MutexRelease(Pmx_Mutex_t* mutex);    /* owner only */
PMX_API int Pmx_MutexDestroy(Pmx_Mutex_t** mutex);

/* ---- reader/writer locks --------------------------------------------- */
/* Many readers or one writer; a waiting writer holds back new readers, but a
 * thread that already reads may read again. A thread may not take the
 * exclusive mode while it holds the lock in any mode. */
#define PMX_RWLOCK_SHARED    1
#define PMX_RWLOCK_EXCLUSIVE 2
PMX_API int Pmx_RWLockCreate(Pmx_RWLock_t** lock);
PMX_API int Pmx_RWLockAcquire(Pmx_RWLock_t* lock, int mode);
PMX_API int Pmx_RWLockTryAcquire(Pmx_RWLock_t* lock, int mode); /* PMX_ERR_BUSY */
PMX_API int Pmx_RWLockRelease(Pmx_RWLock_t* lock);
PMX_API int Pmx_RWLockDestroy(Pmx_RWLock_t** lock);

/* ---- conditions ------------------------------------------------------ */
/* Pmx_CondWait releases the mutex (all levels of a recursive one) while it
 * waits and takes it back before returning: 0 when signalled (or woken
 * spuriously), PMX_ERR_TIMEOUT after `timeoutMs` (PMX_WAIT_FOREVER: none). */
#define PMX_WAIT_FOREVER 0xFFFFFFFFu
PMX_API int Pmx_CondCreate(Pmx_Cond_t** cond);
PMX_API int Pmx_CondWait(Pmx_Cond_t* cond, Pmx_Mutex_t* mutex, uint32_t timeoutMs);
PMX_API int Pmx_CondSignal(Pmx_Cond_t* cond);
PMX_API int Pmx_CondBroadcast(Pmx_Cond_t* cond);
PMX_API int Pmx_CondDestroy(Pmx_Cond_t** cond);

/* ---- thread-local keys ----------------------------------------------- */
PMX_API int Pmx_TLSCreate(Pmx_TLSKey_t** key);
PMX_API int Pmx_TLSSetValue(Pmx_TLSKey_t* key, void* value);
PMX_API int Pmx_TLSGetValue(Pmx_TLSKey_t* key, void** value);
PMX_API int Pmx_TLSDestroy(Pmx_TLSKey_t** key);

/* ---- threads --------------------------------------------------------- */
/* Starts `entry(arg)` on a new thread with `stackSize` bytes of stack (0: the
 * system default). The handle is released either by Pmx_ThreadDestroy, which
 * detaches the thread, or by Pmx_ThreadJoin, which waits for it and gives
 * the entry's result. */
typedef int (*Pmx_ThreadEntry_t)(void* arg);
PMX_API int Pmx_ThreadCreate(Pmx_ThreadEntry_t entry, void* arg,
                             size_t stackSize, Pmx_Thread_t** thread);
PMX_API int Pmx_ThreadDestroy(Pmx_Thread_t** thread);
PMX_API int Pmx_ThreadJoin(Pmx_Thread_t** thread, int* result);

/* ---- time ------------------------------------------------------------ */
PMX_API void Pmx_Sleep(uint32_t milliseconds);
/* Wall-clock time: seconds since 1970 and the nanoseconds within the second
 * (either pointer may be null). */
PMX_API int Pmx_HiResTime(int64_t* seconds, uint32_t* nanoseconds);

/* The virtual clock, for tests; off at the start. Under it Pmx_HiResTime
 * reads a clock that stands still until Pmx_Sleep or Pmx_ClockAdvance moves
 * it: a sleep of N ms moves it N ms at once and yields the processor instead
 * of waiting. Condition waits keep real time. Switching it on starts it at
 * the real time of that moment (already on: it keeps its time); switching it
 * off returns to the real clock. */
PMX_API int Pmx_ClockSetVirtual(int on);
PMX_API int Pmx_ClockIsVirtual(void); /* 1 or 0 */
/* Moves the virtual clock forward (0 moves nothing but still calls the
 * hook); PMX_ERR_BAD_PARAM under the real clock. */
PMX_API int Pmx_ClockAdvance(uint32_t milliseconds);
/* One hook for the whole process (null: none), called without any lock of
 * the library held: after the virtual clock moved, on the thread that moved
 * it, before its sleep or advance returns (`advanced` 1); and after each
 * switch between the clocks (`advanced` 0). */
typedef void (*Pmx_ClockHook_t)(int advanced, void* arg);
PMX_API int Pmx_ClockSetHook(Pmx_ClockHook_t hook, void* arg);

#ifdef __cplusplus
}
#endif

#endif /* PMX_PMX_H */
