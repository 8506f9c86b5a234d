/*
 * Holds the running operation's inputs and its state on the target side. copyGlobal fills the
 * inputs from the request block, the phases read and extend them, and ClearGlobals resets them all
 * at the end. copyGlobal overwrites the source context without freeing it, so ClearGlobals must
 * run between two operations.
 */
#include "globals.h"

#include <cstring>

#include "tree/tkc.h"

namespace graftkit {

char SourceTreeUserDN[kUserNameBytes];
char SourceTreeUserPW[kPasswordBytes];
int32_t SourceTreeContext = -1;
uint16_t unicodeSourceTreeUserDN[kUserUnits];
char TargetTreeName[kTreeNameBytes];
char TargetTreeUserDN[kUserNameBytes];
char TargetTreeUserPW[kPasswordBytes];
char TargetTreeGraftContainerName[kUserNameBytes];
uint32_t xcludeFlagGlobal = 0;
int32_t TargetTreeContext = -1;
uint16_t FullDotTargetTreeName[kDottedTreeUnits];
uint32_t TargetServerRootID = 0;
uint32_t OperationCompleted = 0;

namespace {

template <size_t N, size_t M>
void CopyText(char (&to)[N], const char (&from)[M]) {
  // Both arrays must have the same size, so a changed field length stops the build instead of
  // reading past the block.
  static_assert(N == M);
  std::memcpy(to, from, N - 1);
  // The last byte is set rather than copied, so a field that fills its array still ends in a
  // terminator.
  to[N - 1] = '\0';
}

}  // namespace

void copyGlobal(const THLSData& block) {
  CopyText(SourceTreeUserDN, block.sourceUserDN);
  CopyText(SourceTreeUserPW, block.sourceUserPW);
  CopyText(TargetTreeName, block.targetTreeName);
  CopyText(TargetTreeUserDN, block.targetUserDN);
  CopyText(TargetTreeUserPW, block.targetUserPW);
  CopyText(TargetTreeGraftContainerName, block.targetContainerName);
  SourceTreeContext = -1;
  // The operation works on a duplicate, so freeing it in ClearGlobals leaves the block's own
  // context alone.
  if (block.sourceContext != -1) TKCDuplicateContext(block.sourceContext, &SourceTreeContext);
  std::memcpy(unicodeSourceTreeUserDN, block.sourceUserDNUnicode, sizeof unicodeSourceTreeUserDN);
  unicodeSourceTreeUserDN[kUserUnits - 1] = 0;
  xcludeFlagGlobal = block.xcludeFlag;
}

void WipeGlobalPasswords() {
  std::memset(SourceTreeUserPW, 0, sizeof SourceTreeUserPW);
  std::memset(TargetTreeUserPW, 0, sizeof TargetTreeUserPW);
}

void ClearGlobals() {
  WipeGlobalPasswords();
  // The handle must be freed before it is reset to -1, or it would be lost.
  if (SourceTreeContext != -1) TKCFreeContext(SourceTreeContext);
  SourceTreeContext = -1;
  std::memset(SourceTreeUserDN, 0, sizeof SourceTreeUserDN);
  std::memset(unicodeSourceTreeUserDN, 0, sizeof unicodeSourceTreeUserDN);
  std::memset(TargetTreeName, 0, sizeof TargetTreeName);
  std::memset(TargetTreeUserDN, 0, sizeof TargetTreeUserDN);
  std::memset(TargetTreeGraftContainerName, 0, sizeof TargetTreeGraftContainerName);
  xcludeFlagGlobal = 0;
  if (TargetTreeContext != -1) TKCFreeContext(TargetTreeContext);
  TargetTreeContext = -1;
  std::memset(FullDotTargetTreeName, 0, sizeof FullDotTargetTreeName);
  TargetServerRootID = 0;
  // The next operation's point of no return is its own.
  OperationCompleted = 0;
}

}  // namespace graftkit
