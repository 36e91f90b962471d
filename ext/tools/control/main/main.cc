// norrixctl: compiles JSON configurations for norrix, fetches configurations it names by URL,
// calls the management API of a running server, makes UUIDs and certificates, and checks release
// signatures.

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "ext/sysio/file.h"
#include "ext/tools/conf/command/command.h"
#include "ext/tools/control/api.h"
#include "ext/tools/control/command.h"
#include "ext/tools/control/commands.h"
#include "ext/tools/control/fetch.h"

namespace norrix::tools::control {
std::string_view ReleaseKey();
}  // namespace norrix::tools::control

namespace {

// The public key that `verify` trusts.
std::string VerifyKey() {
#ifdef NORRIX_VERIFY_KEY_FROM_ENV
  const char* path = std::getenv("NORRIX_TEST_VERIFY_KEY");
  if (path == nullptr) return "";
  auto key = norrix::sysio::ReadFile(path);
  return key ? *key : "";
#else
  return std::string(norrix::tools::control::ReleaseKey());
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away must surface as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  namespace control = norrix::tools::control;
  norrix::tools::conf::command::Register();
  control::RegisterFetch();
  control::RegisterApi();
  control::RegisterUUID();
  control::RegisterCert();
  control::RegisterVerify(VerifyKey());
  control::RegisterLove();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return control::Main(args, std::cout, std::cerr);
}
