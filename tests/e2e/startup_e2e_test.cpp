// A fresh start of arbolithd with the toolbox's host module: nothing in its
// output or its debug log speaks of a failure, and the server's referral
// holds the web portal URLs and the toolbox's SOAP addresses beside them,
// each once, until the host module stops. The referral is read through a
// test module loaded from the console.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "arbolithd_child.h"
#include "server.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

using tvtest::ReadFile;

// Lines that hold "fail" in any case of letters.
std::vector<std::string> FailureLines(const std::string& text) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("fail") != std::string::npos) found.push_back(line);
  }
  return found;
}

// The referral's URLs as the test module printed them, from `from` on.
std::vector<std::string> Referral(tvtest::ConsoleChild& c) {
  size_t from = c.position();
  EXPECT_TRUE(c.send("arbocon quiet referral"));
  EXPECT_TRUE(c.waitFor("arbocon: referral end")) << c.out();
  std::vector<std::string> urls;
  const std::vector<std::string> lines = c.lines();
  const std::string mark = "arbocon: referral url ";
  for (size_t i = from; i < c.position(); ++i)
    if (lines[i].rfind(mark, 0) == 0) urls.push_back(lines[i].substr(mark.size()));
  std::sort(urls.begin(), urls.end());
  return urls;
}

TEST(StartupE2e, FreshStartLogsNoFailureAndAdvertisesItsAddresses) {
  TempDir dir;
  const fs::path config = dir.path() / "arbolithd.conf";
  std::ofstream(config) << "q7r.server.vardir = " << (dir.path() / "var").string()
                        << "\nq7r.server.libdir = " << E2E_BUILD_DIR << "/lib:" << ARBOCON_DIR
                        << "\nq7r.http.port = 0\nq7r.https.port = 0\n";
  const fs::path debugLog = dir.path() / "debug.log";
  tvtest::ConsoleChild c(dir.path(), config, {{"KEL_DEBUG_LOG", debugLog.string()}});
  int http = 0, https = 0;
  ASSERT_TRUE(c.waitServing(&http, &https)) << c.out() << c.err();
  ASSERT_TRUE(c.waitFor("arbolithd: console:")) << c.out();
  const std::string httpBase = "http://127.0.0.1:" + std::to_string(http);
  const std::string httpsBase = "https://127.0.0.1:" + std::to_string(https);

  EXPECT_EQ(FailureLines(c.out()), std::vector<std::string>{});
  EXPECT_EQ(FailureLines(ReadFile(debugLog)), std::vector<std::string>{});
  // The start names the tools it loaded, one a line.
  const std::string out = c.out();
  const size_t tools = out.find("Loading the tvTool modules:");
  ASSERT_NE(tools, std::string::npos) << out;
  const std::string listed = out.substr(tools, out.find("Running Tulvane", tools) - tools);
  for (const char* tool : {"mendkit", "schemakit", "graftkit", "vaultkit", "svckit"}) {
    EXPECT_NE(listed.find(std::string("\t") + tool), std::string::npos) << tool << ": " << listed;
  }

  // Each SOAP address once, beside the portal URL it was made from.
  std::vector<std::string> serving = {httpBase + "/SOAP", httpBase + "/portal", httpsBase + "/SOAP",
                                      httpsBase + "/portal"};
  std::sort(serving.begin(), serving.end());
  EXPECT_EQ(Referral(c), serving);

  // The host module's stop takes its addresses away; the portal stays.
  ASSERT_TRUE(c.send("unload tulvane"));
  ASSERT_TRUE(c.waitFor("arbolithd: tulvane unloaded")) << c.out();
  std::vector<std::string> stopped = {httpBase + "/portal", httpsBase + "/portal"};
  std::sort(stopped.begin(), stopped.end());
  EXPECT_EQ(Referral(c), stopped);

  EXPECT_EQ(c.stop(SIGTERM), 0) << c.err();
  EXPECT_NE(c.out().find("arbolithd: stopped"), std::string::npos);
  EXPECT_EQ(FailureLines(c.out()), std::vector<std::string>{});
  EXPECT_EQ(FailureLines(ReadFile(debugLog)), std::vector<std::string>{});
  EXPECT_EQ(FailureLines(c.err()), std::vector<std::string>{});
}

}  // namespace
}  // namespace e2e
