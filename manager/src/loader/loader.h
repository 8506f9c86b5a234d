// The tool plug-in loader: loads "lib<module>.so" from the tools directory,
// negotiates the version through the plug-in's Init, records the plug-in's
// module in its registry record, and unloads plug-ins through their Destroy.
// Loads and unloads are serialised by the loader's own lock (a thread may
// take it again); the registry lock is taken only for the registry steps and
// is never held while a plug-in's Init or Destroy runs. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The tools directory (GettvToolsLibPath); its code on failure.
uint32_t ToolsDirectory(std::string* dir);
// The names of a directory's entries that match pattern, in directory order.
uint32_t listFilesInDir(const std::string& dir, const char* pattern,
                        std::vector<std::string>* names);
// A file name up to its first '.'.
std::string FileStem(const std::string& file);
// The module name of a stem or module name: lower-cased, without "lib".
std::string ModuleNameOf(std::string_view name);

uint32_t loadtvTool(const std::string& name);
uint32_t unloadtvTool(const std::string& name);
// Loads every plug-in of the tools directory; the stems of those that
// loaded go to `loaded` (as module names) when it is given.
uint32_t loadAlltvTools(std::vector<std::string>* loaded = nullptr);
uint32_t unloadAlltvTools();
