/*
 * Builds a temporary server install on disk and points the process-wide parameter store at it;
 * destruction resets that store and deletes the tree, so two layouts alive at once would disturb
 * each other.
 */
#include "layout.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "tree/paramstore.h"

namespace {
namespace fs = std::filesystem;
}  // namespace

InstallLayout::InstallLayout() {
  std::string pattern = (fs::temp_directory_path() / "tulvanehost-XXXXXX").string();
  // mkdtemp writes the final name over the X's, so it needs the string's own buffer.
  char* made = mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  root_ = made ? made : "";
  fs::create_directories(infra() + "/config");
  fs::create_directories(infra() + "/res");
  unsetenv("AXD_MODULES_DIR");
  TreeParamReset();
  TreeParamSet("q7r.server.libdir", root_.c_str());
}

InstallLayout::~InstallLayout() {
  TreeParamReset();
  std::error_code ignored;
  // An empty root_ means mkdtemp failed, so there is no tree to delete.
  if (!root_.empty()) fs::remove_all(root_, ignored);
}

void InstallLayout::Link(const std::string& target, const std::string& link) const {
  std::error_code ec;
  fs::create_symlink(target, root_ + "/" + link, ec);
  EXPECT_FALSE(ec) << link << ": " << ec.message();
}

void InstallLayout::WriteConfig(const std::string& bytes) const {
  std::ofstream(infra() + "/config/tulvaneOnlineCfg.xml", std::ios::binary | std::ios::trunc)
      << bytes;
}

void InstallLayout::RemoveConfig() const {
  std::error_code ignored;
  fs::remove(infra() + "/config/tulvaneOnlineCfg.xml", ignored);
}
