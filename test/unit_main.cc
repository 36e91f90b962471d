#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <csignal>
#include <future>

#include "core/common/task/loops.h"
#include "core/main/distro/all/all.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A peer that goes away must surface as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  norrix::distro::RegisterAll();
  int rc = RUN_ALL_TESTS();
  // Closes that tests started travel through the loops in a few hops: let them arrive before the
  // loops stop, so that nothing they would have released is left behind.
  auto& loops = norrix::task::DefaultLoops();
  loops.Start();
  for (int round = 0; round < 8; ++round) {
    for (size_t i = 0; i < loops.size(); ++i) {
      std::promise<void> done;
      boost::asio::post(loops.at(i).executor(), [&done] { done.set_value(); });
      done.get_future().wait();
    }
  }
  // As the program does: no loop may still be using the libraries while exit tears them down.
  loops.Stop();
  return rc;
}
