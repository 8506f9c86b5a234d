/*
 * Drives a restore to its end, reads integer results from a FIFO and wraps two `netprobe` console
 * commands. RestoreToEnd alternates between collecting lines and answering, and fills `lines` only
 * once the client reports an end. ResultPipe needs a successful Open before Next or Ready, which
 * poll the same read descriptor.
 */
#include "backup_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace e2e {

bool RestoreToEnd(ToolClient& client, const std::string& params, std::vector<std::string>* lines,
                  std::string* why) {
  const Immediate started = client.Call(VAULTINE("performRestore"), params);
  if (started.status != 200 || started.hasCode) {
    *why = started.body;
    return false;
  }
  while (client.CollectUntilQuestion()) {
    // A failed answer only leaves the loop; ended() below decides the outcome.
    if (!client.AnswerText("")) break;
  }
  if (!client.ended()) {
    *why = client.failure();
    return false;
  }
  *lines = client.Take();
  return true;
}

ResultPipe::~ResultPipe() {
  if (reader_ >= 0) ::close(reader_);
  if (keeper_ >= 0) ::close(keeper_);
}

bool ResultPipe::Open(const std::filesystem::path& work) {
  const std::filesystem::path pipe = work / "vaultrun.pipe";
  if (::mkfifo(pipe.c_str(), 0600) != 0) return false;
  reader_ = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (reader_ < 0) return false;
  // A non-blocking open for writing fails with ENXIO while the FIFO has no reader, so this comes
  // second.
  keeper_ = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  return keeper_ >= 0;
}

int ResultPipe::Next() {
  int code = 0;
  size_t got = 0;
  while (got < sizeof code) {
    pollfd p{reader_, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) return kNone;
    // A read may bring part of the int: after 1 byte, the next asks for 3 at offset 1. Each pass
    // waits up to 120 seconds anew.
    ssize_t n = ::read(reader_, reinterpret_cast<char*>(&code) + got, sizeof code - got);
    if (n > 0) got += static_cast<size_t>(n);
  }
  return code;
}

bool ResultPipe::Ready() {
  pollfd p{reader_, POLLIN, 0};
  // Nothing is consumed, so Next still gets the whole result.
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

bool AnyStatus(const std::vector<std::string>& lines) {
  for (const std::string& l : lines)
    if (l.compare(0, 2, "S:") == 0) return true;
  return false;
}

std::string ProbeDescribe(Server& server, const std::string& entry, const std::string& text,
                          const std::string& password) {
  return server.Console("netprobe write local " + entry + " Description " + text + " " + password,
                        "netprobe: write");
}

std::string ProbeDescribed(Server& server, const std::string& entry, const std::string& password) {
  const std::string mark = "netprobe: ";
  const std::string line =
      server.Console("netprobe read local " + entry + " Description " + password, mark);
  const size_t at = line.find(mark);
  return at == std::string::npos ? "?" : line.substr(at + mark.size());
}

}  // namespace e2e
