// One of the host bench's desktop activities on $DISPLAY until stdin closes
// or SIGTERM arrives, so that other benches (the whole-session one) script
// the same desktop the host pipeline is measured on.
//
//   bench_activity typing|scrolling|dragging|video|noise|idle
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "activity.h"

namespace {
std::atomic<bool> stopRequested{false};
void OnTerm(int) { stopRequested = true; }
}  // namespace

int main(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  if (argc != 2 || !display) {
    std::fprintf(stderr, "usage: DISPLAY=:N bench_activity typing|scrolling|dragging|video|noise|idle\n");
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = OnTerm;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  auto activity = morvanta::bench::StartActivity(argv[1], display);
  if (!activity) {
    std::fprintf(stderr, "bench_activity: %s could not start on %s\n", argv[1], display);
    return 1;
  }
  std::printf("started\n");
  std::fflush(stdout);
  // Poll rather than block so that a signal ends the wait within 200 ms.
  while (!stopRequested) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (poll(&in, 1, 200) > 0) {
      char c;
      if (read(STDIN_FILENO, &c, 1) <= 0) break;
    }
  }
  return 0;  // the activity's destructor ends its processes and windows
}
