// The registration document: compared whole with its golden file, and its
// DTD texts checked against the rule they are written by.
#include <gtest/gtest.h>

#include "fixture.h"
#include "registration_doc.h"
#include "tool_init.h"

namespace vaultkittest {
namespace {

std::string Document() {
  Manager().lastDocument.clear();
  EXPECT_EQ(vaultkit::vaultkitRegisterTool(), toolharness::kToolHandle);
  return Manager().lastDocument;
}

// The document is split into lines before comparing, so that a mismatch is reported as differing
// lines and not as one long string.
TEST(Registration, MatchesTheGoldenFile) {
  const std::string lines = regdoc::OneEventPerLine(Document());
  EXPECT_EQ(lines, regdoc::Golden(VAULTKIT_GOLDEN_DIR "/registration.golden", lines,
                                  "VAULTKIT_REWRITE_GOLDEN"));
}

TEST(Registration, DtdTexts) {
  const std::string doc = Document();
  // Adjacent literals join into one string, so a comma outside the quotes ends an entry. The first
  // entry is a whole DTD: the params list, then one declaration for each item in the same order,
  // EMPTY for a bare switch and (#PCDATA) for an item with a value.
  const std::string dtds[] = {
      "<!ELEMENT params (VAULTINE:deleteOldRflFiles, VAULTINE:backupFileName, "
      "VAULTINE:backupSize, VAULTINE:overwriteBackupFile, VAULTINE:incrementalBackup, "
      "VAULTINE:fullBackup, VAULTINE:logFileName, VAULTINE:coldBackup, VAULTINE:noOpenBackup, "
      "VAULTINE:disableBackup, VAULTINE:backupStreamFiles, VAULTINE:includeFileName, "
      "VAULTINE:backupVESKFiles)>"
      "<!ELEMENT VAULTINE:deleteOldRflFiles EMPTY><!ELEMENT VAULTINE:backupFileName (#PCDATA)>"
      "<!ELEMENT VAULTINE:backupSize (#PCDATA)><!ELEMENT VAULTINE:overwriteBackupFile EMPTY>"
      "<!ELEMENT VAULTINE:incrementalBackup EMPTY><!ELEMENT VAULTINE:fullBackup EMPTY>"
      "<!ELEMENT VAULTINE:logFileName (#PCDATA)><!ELEMENT VAULTINE:coldBackup EMPTY>"
      "<!ELEMENT VAULTINE:noOpenBackup EMPTY><!ELEMENT VAULTINE:disableBackup EMPTY>"
      "<!ELEMENT VAULTINE:backupStreamFiles EMPTY><!ELEMENT VAULTINE:includeFileName (#PCDATA)>"
      "<!ELEMENT VAULTINE:backupVESKFiles (#PCDATA)>",
      "<!ELEMENT params (VAULTINE:backupFileName, VAULTINE:logFileName, VAULTINE:rflDirName, "
      "VAULTINE:restoreIncludeFiles, VAULTINE:openDatabaseAfterRestore, "
      "VAULTINE:noVerifyRestore, VAULTINE:overrideRestore, VAULTINE:restoreDIB, "
      "VAULTINE:activateDIBafterVerify, VAULTINE:removeLockout,VAULTINE:donotResetRFL, "
      "VAULTINE:restoreVESKFiles, VAULTINE:tempDir)>",
      "<!ELEMENT params (VAULTINE:logFileName, VAULTINE:openDatabaseAfterRestore, "
      "VAULTINE:overrideRestore, VAULTINE:removeRestoredDIB, VAULTINE:removeLockout, "
      "VAULTINE:verifyFailedDatabase)>",
      "<!ELEMENT params (VAULTINE:startRFL, VAULTINE:stopRFL, VAULTINE:startStream, "
      "VAULTINE:stopStream, VAULTINE:rflDirectory, VAULTINE:minimumRFLSize, "
      "VAULTINE:maximumRFLSize, VAULTINE:startNewRFL)><!ELEMENT VAULTINE:startRFL EMPTY>",
      "<TVR:DTD><!ELEMENT params EMPTY></TVR:DTD>",
  };
  // The search is exact, so item order and spacing count, even the missing blank after
  // "VAULTINE:removeLockout,". Where in the document a text stands is not checked here.
  for (const std::string& dtd : dtds) EXPECT_NE(doc.find(dtd), std::string::npos) << dtd;
  // The cold backup's help text.
  EXPECT_NE(doc.find("<TVR:Help>32</TVR:Help>"), std::string::npos);
}

}  // namespace
}  // namespace vaultkittest
