/*
 * Maps a status code to a constant text by searching a table from the top.
 */
#include "treestore/status.h"

namespace treestore {
namespace {
struct Row {
  int code;
  const char* text;
};
// The first row with a matching code wins, so if two status constants had the same value the later
// row would never be reached. Apart from that the rows need no order.
constexpr Row kTexts[] = {
    {kOk, "ERR_NO_PROBLEM"},
    {kInUse, "ERR_HARD_IO_ERROR"},
    {kNoMemory, "ERR_NO_ALLOC_SPACE"},
    {kBadPassword, "ERR_BAD_PASSWORD"},
    {kNoSuchEntry, "ERR_NO_SUCH_ENTRY"},
    {kNoSuchValue, "ERR_NO_SUCH_VALUE"},
    {kNoSuchAttribute, "ERR_NO_SUCH_ATTRIBUTE"},
    {kNoSuchClass, "ERR_NO_SUCH_CLASS"},
    {kNoSuchPartition, "ERR_NO_SUCH_PARTITION"},
    {kEntryExists, "ERR_ENTRY_ALREADY_EXISTS"},
    {kIllegalName, "ERR_ILLEGAL_DS_NAME"},
    {kDuplicateValue, "ERR_DUPLICATE_VALUE"},
    {kDatabaseFormat, "ERR_DATABASE_FORMAT"},
    {kInconsistent, "ERR_INCONSISTENT_DATABASE"},
    {kInvalidRequest, "ERR_INVALID_REQUEST"},
    {kBusy, "ERR_BUSY"},
    {kEntryNotLeaf, "ERR_ENTRY_IS_NOT_LEAF"},
    {kFailedAuthentication, "ERR_FAILED_AUTHENTICATION"},
    {kNoSuchParent, "ERR_NO_SUCH_PARENT"},
    {kInvalidParameter, "ERR_INVALID_PARAMETER"},
    {kNotImplemented, "ERR_NOT_IMPLEMENTED"},
    {kChecksumFailure, "ERR_CHECKSUM_FAILURE"},
    {kStreamNotFound, "ERR_STREAM_NOT_FOUND"},
    {kValueData, "ERR_VALUE_DATA"},
    {kDatabaseClosed, "ERR_DATABASE_LOCKED"},
    {kDatabaseExists, "ERR_DATABASE_ALREADY_EXISTS"},
    {kDatabaseNotFound, "ERR_DATABASE_NOT_FOUND"},
    {kNothingToAbort, "ERR_NOTHING_TO_ABORT"},
    {kEndOfStream, "ERR_END_OF_STREAM"},
    {kCancelled, "ERR_OPERATION_CANCELLED"},
    {kEndOfIteration, "ERR_EOF_HIT"},
    {kNoTransaction, "ERR_NO_TRANS_ACTIVE"},
    {kTransactionActive, "ERR_TRANS_ACTIVE"},
    {kDibError, "ERR_DIB_ERROR"},
    {kDibIoFailure, "ERR_DIB_IO_FAILURE"},
};
}  // namespace

// The result is never null: a code without a row gives the unknown text. It points to a string
// literal, so it stays valid for the life of the program and must not be freed.
const char* StatusText(int status) {
  for (const Row& r : kTexts)
    if (r.code == status) return r.text;
  return "ERR_UNKNOWN";
}

}  // namespace treestore
