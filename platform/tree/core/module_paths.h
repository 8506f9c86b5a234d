// Where the module loader looks for module files.
#pragma once
#include <string>
#include <vector>

namespace treecore {

// True for a module name that maps to exactly one file name in a directory.
bool ValidModuleName(const char* name);

// The module directories, in search order (see tree/modules.h).
std::vector<std::string> ModuleDirectories();

// The path of "lib<name>.so" in the first directory that holds it, or "".
std::string FindModuleFile(const std::string& name);

// Names of the module files ("lib<name>.so") in the module directories,
// each once, first directory first, sorted within a directory.
std::vector<std::pair<std::string, std::string>> ListModuleFiles();

}  // namespace treecore
