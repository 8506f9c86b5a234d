// A temporary server install for the host's tests: <root>/axd-modules holds
// the module files (links to the built ones), <root>/axd-modules/tulvane the
// infrastructure modules and its config/ and res/ folders. "q7r.server.libdir"
// points at <root>. Removed with the object.
#pragma once
#include <string>

class InstallLayout {
 public:
  InstallLayout();
  ~InstallLayout();
  InstallLayout(const InstallLayout&) = delete;
  InstallLayout& operator=(const InstallLayout&) = delete;

  // Makes `link` (relative to the root) a symbolic link to `target`.
  void Link(const std::string& target, const std::string& link) const;
  // Writes the online configuration file (config/tulvaneOnlineCfg.xml).
  void WriteConfig(const std::string& bytes) const;
  void RemoveConfig() const;

  const std::string& root() const { return root_; }
  std::string infra() const { return root_ + "/axd-modules/tulvane"; }

 private:
  std::string root_;
};
