// arbolithd: the stand-in directory server. It opens its directory, loads
// the host module and serves HTTP and HTTPS until SIGINT or SIGTERM; with
// -console it reads console lines on standard input meanwhile.
//
//   arbolithd [-c FILE] [-console]
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "console.h"
#include "server_process.h"
#include "settings.h"

int main(int argc, char** argv) {
  std::string file;
  bool withConsole = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-c") == 0 && i + 1 < argc) {
      file = argv[++i];
    } else if (std::strcmp(argv[i], "-console") == 0) {
      withConsole = true;
    } else {
      std::fprintf(stderr, "usage: arbolithd [-c FILE] [-console]\n");
      return 2;
    }
  }
  // Every thread inherits the mask, so the signals reach only sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigset_t waited = stopSignals;
  sigaddset(&waited, SIGUSR1);
  sigaddset(&waited, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &waited, nullptr);
  signal(SIGPIPE, SIG_IGN);

  arbolithd::Settings settings;
  std::string error;
  if (!arbolithd::LoadSettings(file, &settings, &error)) {
    std::fprintf(stderr, "arbolithd: %s\n", error.c_str());
    return 1;
  }
  for (const std::string& key : arbolithd::UnknownSettings())
    std::fprintf(stderr, "arbolithd: unknown setting %s is ignored\n", key.c_str());
  arbolithd::ServerProcess server(settings);
  if (!server.start(&error)) {
    std::fprintf(stderr, "arbolithd: start failed: %s\n", error.c_str());
    return 1;
  }
  arbolithd::Console console(STDIN_FILENO);
  if (withConsole && !console.start(&error)) {
    std::fprintf(stderr, "arbolithd: %s\n", error.c_str());
    return 1;
  }
  // SIGUSR1 closes the directory and SIGUSR2 opens it again, for offline
  // work and for testing what the toolbox allows while it is closed.
  int received = 0;
  while (sigwait(&waited, &received) == 0 && (received == SIGUSR1 || received == SIGUSR2)) {
    bool open = received == SIGUSR2;
    int rc = server.setDirectoryOpen(open);
    std::printf("arbolithd: directory %s (code %d)\n", open ? "opened" : "closed", rc);
    std::fflush(stdout);
  }
  std::printf("arbolithd: %s received, stopping\n", received == SIGINT ? "SIGINT" : "SIGTERM");
  std::fflush(stdout);
  console.stop();  // no console command runs into the shut-down
  server.stop();
  std::printf("arbolithd: stopped\n");
  return 0;
}
