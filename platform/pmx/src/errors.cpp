// Result code texts and the errno mapping shared by the file calls.
#include <cerrno>
#include <atomic>

#include "handles.h"
#include "pmx/pmx.h"

namespace pmx {

// Supplies the shared pieces behind handles and result codes: unique handle numbers, the step from
// errno to a library code, and a fixed text for each code. Handle tables and the module table draw
// numbers from one atomic counter, so kinds never share a number. Codes made by the errno mapping
// can go straight to the text look-up.
uint64_t nextHandleNumber() {
  // Spaced out and far from zero so a handle never looks like a small integer.
  static std::atomic<uint64_t> next{0x10000};
  // fetch_add returns the value before the step, so the first handle is 0x10000 and the next
  // 0x10010.
  return next.fetch_add(0x10);
}

int fromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return PMX_ERR_NOT_FOUND;
    case EEXIST:
    case ENOTEMPTY:
      return PMX_ERR_EXISTS;
    case EACCES:
    case EPERM:
    case EROFS:
      return PMX_ERR_ACCESS;
    case ENOSPC:
    case EDQUOT:
      return PMX_ERR_NO_SPACE;
    case ENOMEM:
      return PMX_ERR_NO_MEMORY;
    case EINVAL:
    case ENAMETOOLONG:
    case EISDIR:
      return PMX_ERR_BAD_PARAM;
    default:
      // An errno without a case of its own, such as EMFILE, ends up here.
      return PMX_ERR_IO;
  }
}

}  // namespace pmx

// Returns string literals, so the caller never frees the text.
extern "C" const char* Pmx_ErrorText(int code) {
  switch (code) {
    case PMX_OK: return "success";
    case PMX_ERR_NOT_STARTED: return "not started";
    case PMX_ERR_IN_USE: return "still in use";
    case PMX_ERR_NO_SPACE: return "no space left";
    case PMX_ERR_ACCESS: return "access denied";
    case PMX_ERR_IO: return "input/output failure";
    case PMX_ERR_LOAD_FAILED: return "library cannot be loaded";
    case PMX_ERR_NO_SYMBOL: return "symbol not found";
    case PMX_ERR_THREAD: return "thread failure";
    case PMX_ERR_BUSY: return "busy";
    case PMX_ERR_NO_MEMORY: return "out of memory";
    case PMX_ERR_BAD_HANDLE: return "unknown handle";
    case PMX_ERR_EXISTS: return "already exists";
    case PMX_ERR_NOT_FOUND: return "not found";
    case PMX_ERR_TIMEOUT: return "timed out";
    case PMX_ERR_EOF: return "end of file";
    case PMX_ERR_LOCK_FAILED: return "lock failure";
    case PMX_ERR_BAD_PARAM: return "invalid parameter";
    default: return "unknown code";
  }
}
