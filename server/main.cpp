// morvanta-server: registration, signalling and TURN credentials for Morvanta Remote.
#include <cstdio>
#include <string>
#include <vector>

#include "core/log.h"
#include "server/net_server.h"
#include "server/server_options.h"

int main(int argc, char** argv) {
  using namespace morvanta;
  MakeStdoutUnbuffered();
  std::vector<std::string> args(argv + 1, argv + argc);
  server::ServerOptions options;
  std::string error;
  // Help prints the help text and exits with 0. A parse error prints the message on stderr and
  // exits with 2. Only Run goes on, and RunServer's result becomes the exit code.
  switch (server::ParseServerOptions(args, options, error)) {
    case server::ParseResult::Help:
      std::fputs(server::ServerHelpText().c_str(), stdout);
      return 0;
    case server::ParseResult::Error:
      std::fprintf(stderr, "morvanta-server: %s\nTry --help.\n", error.c_str());
      return 2;
    case server::ParseResult::Run:
      break;
  }
  return server::RunServer(options);
}
