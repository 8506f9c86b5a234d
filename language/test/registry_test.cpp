// The registry and its shared routines.
#include <cstring>
#include <string>
#include <vector>

#include "registry.h"
#include "state.h"
#include "test_util.h"

namespace {

using glossartest::Lang;
using glossartest::ScratchDir;

// The ranges number on without a gap: -119 to -256 gives 2 to 139, so -301 starts at 140 and ends
// with -362 at 201. A code outside the ranges, such as -300 or -814, gives 0, which stands for no
// message.
TEST(Routines, MapsDirectoryCodesToMessageNumbersAtEveryRangeEdge) {
  const std::pair<int, int> cases[] = {
      {-1, 1},    {-119, 2},   {-256, 139}, {-301, 140}, {-362, 201}, {-489, 202},
      {-505, 218}, {-601, 219}, {-813, 431}, {-300, 0},  {-600, 0},   {-118, 0},
      {-814, 0},  {0, 0},      {-7896, 0},  {-2, 0}};
  for (auto [code, number] : cases) EXPECT_EQ(TVBmapCodeToIndex(code), number) << code;
}

TEST(Routines, ExtractsLanguageAndCountryFromCatalogueNames) {
  struct Case {
    const char* name;
    bool found;
    const char* language;
    const char* country;
  } cases[] = {{"common.xlf", false, "", ""},
               {"tool_de_AT.xlf", true, "de", "AT"},
               {"tool_de_1.xlf", true, "de", ""},
               {"tool_fr.xlf", true, "fr", ""},
               {"my_mod_de.xlf", true, "mo", ""},  // the first "_" is the one used
               {"tool_", false, "", ""}};
  for (const Case& c : cases) {
    // Neither field is set here, so the cases that return false also check that both end up as
    // empty strings.
    LanguageID id;
    EXPECT_EQ(TVBextractLang(c.name, &id), c.found) << c.name;
    EXPECT_STREQ(id.language, c.language) << c.name;
    EXPECT_STREQ(id.country, c.country) << c.name;
  }
}

// The leading part is compared as a number: 2 is less than 10, although "10.0" sorts before "2.0"
// as text. A null pointer or a text without a number counts as 0.
TEST(Routines, ComparesVersionsByTheirLeadingNumber) {
  EXPECT_EQ(TVBmajorVerCmp("2.0", "2.9"), 0);
  EXPECT_EQ(TVBmajorVerCmp("3.0", "2.0"), 1);
  EXPECT_EQ(TVBmajorVerCmp("2.0", "10.0"), -1);
  EXPECT_EQ(TVBmajorVerCmp(nullptr, "0.5"), 0);
  EXPECT_EQ(TVBmajorVerCmp("abc", "0"), 0);
  EXPECT_EQ(TVBmajorVerCmp("  -1.0", "0.0"), -1);
  EXPECT_EQ(TVBminorVerCmp("2.3", "1.2"), 1);
}

// The name becomes part of a file name pattern, so separators would lead to another directory and
// wildcards would match files of other modules. An empty name is refused as well.
TEST(Routines, RefusesModuleNamesThatWouldChangeAFilePattern) {
  for (const char* bad : {"", "a/b", "..\\x", "mo*", "m?d", "../common"}) {
    EXPECT_FALSE(TVBisPatternSafe(bad)) << bad;
  }
  EXPECT_TRUE(TVBisPatternSafe("mendkit"));
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(TVBLangMgrInit(), nullptr); }
  void TearDown() override { TVBLangMgrClean(); }
  // The global handle can be used between SetUp and TearDown, when the registry exists.
  RegistryTable& registry() { return *TVBregistryTableHandle; }

  // Copies the paths in list order, which lets a test compare order and contents in one step.
  std::vector<std::string> ResPaths() {
    std::vector<std::string> paths;
    for (resPathNode* p = registry().GetResPathList(); p != nullptr; p = p->next) paths.push_back(p->path);
    return paths;
  }
};

TEST_F(RegistryTest, ListsNewResourceDirectoriesFirstAndKeepsExactDuplicatesOut) {
  // Initialisation has already entered "../res", so the list does not start out empty.
  EXPECT_EQ(ResPaths(), std::vector<std::string>{"../res"});
  // Adding a known directory again returns 0 and leaves the list as it is.
  EXPECT_EQ(registry().AddResPath("../res"), 0);
  EXPECT_EQ(registry().AddResPath("/opt/a"), 0);
  EXPECT_EQ(registry().AddResPath("/OPT/A"), 0);  // case counts for directories
  EXPECT_EQ(ResPaths(), (std::vector<std::string>{"/OPT/A", "/opt/a", "../res"}));
}

TEST_F(RegistryTest, KeepsOneRecordPerModuleWhateverTheCase) {
  LanguageID de = Lang("de");
  ASSERT_EQ(registry().RegBuiltInMsgTable("tool", &glossartest::kToolTable), 0);
  // Registering does not open the file, so the path need not exist.
  ASSERT_EQ(registry().RegMsgFile("TOOL", &de, "/x/tool_de.xlf", nullptr), 0);
  moduleNode* m = registry().GetModuleHead();
  ASSERT_NE(m, nullptr);
  // A head without a successor proves that "tool" and "TOOL" ended in the same record.
  EXPECT_EQ(registry().NextModule(m), nullptr);
  EXPECT_EQ(m->builtIn, &glossartest::kToolTable);
  EXPECT_EQ(m->catalogueCount, 1);
}

TEST_F(RegistryTest, AnswersEnglishForABuiltInTableAndRegisteredCataloguesOnly) {
  registry().RegBuiltInMsgTable("tool", &glossartest::kToolTable);
  LanguageID enUS = Lang("en", "US"), de = Lang("de"), fr = Lang("fr");
  // The country does not stand in the way: en-US is answered by the table that is listed as "en".
  EXPECT_TRUE(registry().IsLangAvailable("tool", &enUS));
  EXPECT_FALSE(registry().IsLangAvailable("tool", &de));
  EXPECT_FALSE(registry().IsLangAvailable("other", &enUS));
  registry().RegMsgFile("tool", &de, "/nowhere/tool_de.xlf", nullptr);  // never loaded: still counts
  EXPECT_TRUE(registry().IsLangAvailable("tool", &de));
  EXPECT_FALSE(registry().IsLangAvailable("tool", &fr));
}

TEST_F(RegistryTest, ListsTheBuiltInLanguageThenCataloguesNewestFirst) {
  LanguageID de = Lang("de"), fr = Lang("fr");
  registry().RegBuiltInMsgTable("tool", &glossartest::kToolTable);
  registry().RegMsgFile("tool", &de, "a", nullptr);
  registry().RegMsgFile("tool", &fr, "b", nullptr);
  LanguageID* list = nullptr;
  ASSERT_EQ(registry().ListAvailableLangs("tool", &list), 0);
  std::vector<std::string> got;
  // An entry with an empty language ends the list, and the caller frees the whole array.
  for (LanguageID* p = list; p->language[0] != '\0'; ++p) got.push_back(p->language);
  Pmx_free(list);
  EXPECT_EQ(got, (std::vector<std::string>{"en", "fr", "de"}));
  // The pointer still holds the address freed above, so the null check shows that a failing call
  // overwrites it.
  EXPECT_EQ(registry().ListAvailableLangs("unknown", &list), GLS_ERR_UNKNOWN_MODULE);
  EXPECT_EQ(list, nullptr);
}

TEST_F(RegistryTest, DropsABuiltInTableButKeepsTheModule) {
  registry().RegBuiltInMsgTable("tool", &glossartest::kToolTable);
  EXPECT_EQ(registry().DeregBuiltInMsgTable("TOOL"), 0);
  // Only the table pointer is cleared. The record must stay, as it also carries the module's
  // catalogues.
  EXPECT_EQ(registry().FindModule("tool")->builtIn, nullptr);
  EXPECT_EQ(registry().DeregBuiltInMsgTable("unknown"), GLS_ERR_UNKNOWN_MODULE);
}

TEST_F(RegistryTest, ListsDirectoriesOfAnySizeWithATerminatingNull) {
  for (int files : {0, 10, 11, 16}) {
    ScratchDir dir;
    for (int i = 0; i < files; ++i) dir.Raw("t_" + std::to_string(100 + i) + ".xlf", "");
    // This file does not match the pattern and must not be counted.
    dir.Raw("other.txt", "");
    char** list = nullptr;
    ASSERT_EQ(TVBlistFilesInDir(dir.path().c_str(), "t_*.xlf", &list), 0);
    int count = 0;
    while (list[count] != nullptr) ++count;
    EXPECT_EQ(count, files);
    TVBfreeFileList(list);
  }
  char** list = nullptr;
  // A directory that cannot be listed is an error with a null list, whereas one without matches
  // succeeds with a list that holds just the final null.
  EXPECT_NE(TVBlistFilesInDir("/no/such/dir", "*", &list), 0);
  EXPECT_EQ(list, nullptr);
}

}  // namespace
