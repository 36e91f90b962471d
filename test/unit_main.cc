#include <gtest/gtest.h>

#include <csignal>

#include "core/main/distro/all/all.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A peer that goes away must surface as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  norrix::distro::RegisterAll();
  return RUN_ALL_TESTS();
}
