/*
 * Keeps one process-wide list of lines and one map of switches; a single mutex guards both, and
 * readers get copies, not references.
 */
#include "recorder.h"

#include <map>
#include <mutex>

namespace {

std::mutex g_mu;
std::vector<std::string> g_lines;
std::map<std::string, std::string> g_switches;

}  // namespace

void HostRecAdd(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_lines.push_back(line);
}

std::vector<std::string> HostRecLines() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_lines;
}

void HostRecClear() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_lines.clear();
  g_switches.clear();
}

void HostRecSet(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_switches[key] = value;
}

std::string HostRecGet(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_mu);
  // find adds no entry for an unset key, which operator[] would do.
  auto it = g_switches.find(key);
  return it == g_switches.end() ? std::string() : it->second;
}
