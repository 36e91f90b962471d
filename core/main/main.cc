#include <cstdio>

#include "core/main/distro/all/all.h"
#include "core/version.h"

int main(int argc, char** argv) {
  norrix::distro::RegisterAll();
  for (const auto& line : norrix::core::VersionStatement()) std::printf("%s\n", line.c_str());
  return 0;
}
