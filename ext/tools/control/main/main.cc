// norrixctl: compiles JSON configurations for norrix, fetches configurations it names by URL and
// calls the management API of a running server.

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "ext/tools/conf/command/command.h"
#include "ext/tools/control/api.h"
#include "ext/tools/control/command.h"
#include "ext/tools/control/fetch.h"

int main(int argc, char** argv) {
  // A reader that goes away must surface as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  norrix::tools::conf::command::Register();
  norrix::tools::control::RegisterFetch();
  norrix::tools::control::RegisterApi();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return norrix::tools::control::Main(args, std::cout, std::cerr);
}
