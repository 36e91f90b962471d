#include <gtest/gtest.h>

#include "core/main/distro/all/all.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  norrix::distro::RegisterAll();
  return RUN_ALL_TESTS();
}
