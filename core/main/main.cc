#include <csignal>
#include <cstdio>

#include "core/main/distro/all/all.h"
#include "core/version.h"

int main(int argc, char** argv) {
  // A peer that goes away must surface as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  norrix::distro::RegisterAll();
  for (const auto& line : norrix::core::VersionStatement()) std::printf("%s\n", line.c_str());
  return 0;
}
