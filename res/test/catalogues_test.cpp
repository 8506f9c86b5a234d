// Checks the shipped catalogues as the language manager will read them:
// from the build's resource directory, through libkelintl.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "kelintl/kelintl.h"

namespace {

namespace fs = std::filesystem;

struct Loaded {
  KICatalogue* catalogue = nullptr;
  ~Loaded() { KIFreeMessages(catalogue); }
};

std::string path(const char* name) { return std::string(TULVANE_RES_DIR) + "/" + name; }

std::set<uint32_t> numbersOf(const KICatalogue* cat, uint32_t upTo) {
  std::set<uint32_t> found;
  const char* text;
  for (uint32_t n = 1; n <= upTo; ++n) {
    if (KIGetMessage(cat, n, &text) == KI_SUCCESS) found.insert(n);
  }
  return found;
}

std::set<uint32_t> range(uint32_t from, uint32_t to) {
  std::set<uint32_t> s;
  for (uint32_t n = from; n <= to; ++n) s.insert(n);
  return s;
}

// Every catalogue loads, its file name starts with its module, "_" and its
// language (the language manager finds it by that name), and every text but
// the refusal formats is plain: formatting it without arguments gives the
// text back, so no stray placeholder can fail at run time.
TEST(Catalogues, EveryFileLoadsUnderItsOwnNameAndHoldsPlainTexts) {
  int files = 0;
  for (const auto& entry : fs::directory_iterator(TULVANE_RES_DIR)) {
    if (entry.path().extension() != ".xlf") continue;
    ++files;
    std::string name = entry.path().filename().string();
    Loaded l;
    ASSERT_EQ(KILoadMessages(entry.path().c_str(), &l.catalogue), KI_SUCCESS) << name;
    KICatalogueInfo info{};
    ASSERT_EQ(KIGetCatalogueInfo(l.catalogue, &info), KI_SUCCESS);
    std::string prefix = std::string(info.module) + "_" + info.language;
    EXPECT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
    const char* text;
    for (uint32_t n = 1; n <= 1000; ++n) {
      if (KIGetMessage(l.catalogue, n, &text) != KI_SUCCESS) continue;
      EXPECT_GT(std::strlen(text), 0u) << name << " message " << n;
      // The refusal texts of "common" are formats: their names come as "%U".
      if (std::strstr(text, "%U[") != nullptr) continue;
      std::vector<KIUnit> out(1024);
      uint64_t units = out.size();
      EXPECT_EQ(KIvpFormatString(info.language, 0, &units, out.data(), text, 0, nullptr, nullptr),
                KI_SUCCESS)
          << name << " message " << n;
      std::vector<char> back(4096);
      uint64_t size = back.size();
      ASSERT_EQ(KIUCS2ToUTF8(out.data(), &size, back.data()), KI_SUCCESS);
      EXPECT_STREQ(back.data(), text) << name << " message " << n;
    }
  }
  EXPECT_GT(files, 0) << "no catalogue was copied to " << TULVANE_RES_DIR;
}

// "common": the directory error codes reach messages 1 to 431, the toolbox
// codes 0xEB4ED000 to 0xEB4ED04F messages 432 to 511, the refusal of a
// parameter 512 and 513, the tools' refusals of a missing item or of an
// item's value 514 to 519; both languages hold exactly those.
TEST(Catalogues, CommonCoversEveryMappedCode) {
  Loaded en, de;
  ASSERT_EQ(KILoadMessages(path("common_en.xlf").c_str(), &en.catalogue), KI_SUCCESS);
  ASSERT_EQ(KILoadMessages(path("common_de.xlf").c_str(), &de.catalogue), KI_SUCCESS);
  EXPECT_EQ(numbersOf(en.catalogue, 1000), range(1, 519));
  EXPECT_EQ(numbersOf(de.catalogue, 1000), range(1, 519));

  // The refusal texts name the parameter sent, and 513 and 515 a second one.
  for (KICatalogue* c : {en.catalogue, de.catalogue}) {
    for (unsigned id = 512; id <= 519; ++id) {
      SCOPED_TRACE(id);
      const char* refusal;
      ASSERT_EQ(KIGetMessage(c, id, &refusal), KI_SUCCESS);
      EXPECT_NE(std::strstr(refusal, "%U[1]"), nullptr) << refusal;
      EXPECT_EQ(std::strstr(refusal, "%U[2]") != nullptr, id == 513 || id == 515) << refusal;
    }
  }

  // A few fixed points of the mapping: -601 is message 219, 0xEB4ED020 is 464.
  const char* text;
  ASSERT_EQ(KIGetMessage(en.catalogue, 219, &text), KI_SUCCESS);
  EXPECT_STREQ(text, "The entry does not exist.");
  ASSERT_EQ(KIGetMessage(de.catalogue, 464, &text), KI_SUCCESS);
  EXPECT_NE(std::strstr(text, "Vorgang"), nullptr);
}

TEST(Catalogues, ManagerCataloguesHoldItsTwentyFiveTexts) {
  for (const char* file : {"TulvaneMgr_en.xlf", "TulvaneMgr_de.xlf"}) {
    Loaded l;
    ASSERT_EQ(KILoadMessages(path(file).c_str(), &l.catalogue), KI_SUCCESS) << file;
    EXPECT_EQ(numbersOf(l.catalogue, 1000), range(1, 25)) << file;
  }
  Loaded en;
  ASSERT_EQ(KILoadMessages(path("TulvaneMgr_en.xlf").c_str(), &en.catalogue), KI_SUCCESS);
  const char* text;
  ASSERT_EQ(KIGetMessage(en.catalogue, 12, &text), KI_SUCCESS);
  EXPECT_STREQ(text, "Invalid data store object");
}

}  // namespace
