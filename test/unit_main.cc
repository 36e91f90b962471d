#include <gtest/gtest.h>

#include <csignal>

#include "core/common/task/loops.h"
#include "core/main/distro/all/all.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A peer that goes away must surface as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  norrix::distro::RegisterAll();
  int rc = RUN_ALL_TESTS();
  // As the program does: no loop may still be using the libraries while exit tears them down.
  norrix::task::DefaultLoops().Stop();
  return rc;
}
