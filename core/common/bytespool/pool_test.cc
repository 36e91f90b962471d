/*
 * Checks which size class serves a request, where a returned block is filed, that old bytes
 * survive reuse, and that several threads can allocate and free at once. Blocks travel through
 * process-wide pools, so what one test frees can be handed to a later one; the tests that compare
 * addresses therefore free a block and ask for it again on the same thread.
 */
#include "core/common/bytespool/pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace norrix::bytespool {
namespace {

TEST(BytesPoolTest, AllocPicksTheSmallestFittingClass) {
  struct Case {
    int32_t ask;
    size_t size;
  };
  for (const Case& c : std::vector<Case>{{0, 2048},
                                         {1, 2048},
                                         {2048, 2048},
                                         {2049, 8192},
                                         {8193, 32768},
                                         {131072, 131072},
                                         {131073, 131073}}) {
    Slice s = Alloc(c.ask);
    EXPECT_EQ(s.size(), c.size) << c.ask;
    EXPECT_GE(s.capacity(), s.size()) << c.ask;
    Free(std::move(s));
  }
  EXPECT_EQ(GetPool(1)->Size(), 2048);
  EXPECT_EQ(GetPool(8192)->Size(), 8192);
  EXPECT_EQ(GetPool(131073), nullptr);
}

TEST(BytesPoolTest, FreeFilesUnderTheLargestClassNotAboveCapacity) {
  // Blocks come back last-in first-out within one thread, so the next Get sees what Free filed.
  Slice big(131073);
  uint8_t* big_data = big.data();
  // This class caches one block per thread; if that slot is taken, Put moves the older block to
  // the shared list and keeps this one, so the next Get still returns it.
  Free(std::move(big));
  Slice got = GetPool(131072)->Get();
  EXPECT_EQ(got.data(), big_data);
  EXPECT_EQ(got.size(), 131073u);
  Free(std::move(got));

  Slice odd(5000);
  odd.Resize(10);
  uint8_t* odd_data = odd.data();
  Free(std::move(odd));
  Slice again = GetPool(2048)->Get();
  EXPECT_EQ(again.data(), odd_data);
  EXPECT_EQ(again.size(), 5000u);  // reset to its full capacity
  Free(std::move(again));

  Slice tiny(1000);
  uint8_t* tiny_data = tiny.data();
  Free(std::move(tiny));  // dropped
  // The list still ends with the 5000-byte block filed above, so only a lower bound on the size
  // holds.
  Slice fresh = GetPool(2048)->Get();
  EXPECT_NE(fresh.data(), tiny_data);
  EXPECT_GE(fresh.size(), 2048u);
}

TEST(BytesPoolTest, ReusedBlocksKeepTheirBytes) {
  Slice s = Alloc(2048);
  s.data()[7] = 0xAB;
  uint8_t* data = s.data();
  Free(std::move(s));
  Slice t = Alloc(100);
  ASSERT_EQ(t.data(), data);
  EXPECT_EQ(t.data()[7], 0xAB);
  // A fresh block is zero-filled.
  Slice z(64);
  for (uint8_t b : z.span()) ASSERT_EQ(b, 0);
}

TEST(BytesPoolTest, ConcurrentUseFromManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      std::vector<Slice> held;
      for (int i = 0; i < 2000; ++i) {
        // 9000 bytes come from the 32768 class, whose thread cache holds 2 blocks, so freeing 41
        // at once spills into the shared list, while 41 blocks of 2048 fit the thread cache of
        // 256.
        held.push_back(Alloc(t % 2 == 0 ? 2048 : 9000));
        held.back().data()[0] = static_cast<uint8_t>(t);
        if (held.size() > 40) {
          for (auto& s : held) Free(std::move(s));
          held.clear();
        }
      }
      for (auto& s : held) Free(std::move(s));
    });
  }
  for (auto& th : threads) th.join();
  // Blocks left in the exited threads' caches went back to the shared lists and are usable.
  Slice s = Alloc(2048);
  EXPECT_EQ(s.size(), 2048u);
}

}  // namespace
}  // namespace norrix::bytespool
