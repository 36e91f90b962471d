/*
 * Checks byte order, short input and failed writes with in-memory readers and writers.
 */
#include "core/common/serial/numbers.h"

#include <gtest/gtest.h>

#include "core/common/buf/testing.h"

namespace norrix::serial {
namespace {

using buf::testing::CollectingWriter;
using buf::testing::RunSync;
using buf::testing::ScriptedReader;

TEST(NumbersTest, ReadUint16) {
  // The bytes arrive in two separate reads, so the function must keep reading until it has both:
  // 0x12 and 0x34 give 0x1234, which is 4660.
  ScriptedReader two({{"\x12", {}}, {"\x34", {}}});
  auto v = RunSync(ReadUint16(two));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 4660);

  ScriptedReader one({{"\x12", buf::EndOfStream()}});
  auto short_read = RunSync(ReadUint16(one));
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error(), buf::UnexpectedEndOfStream());

  ScriptedReader none;
  EXPECT_EQ(RunSync(ReadUint16(none)).error(), buf::EndOfStream());
}

TEST(NumbersTest, WritesAreBigEndianInOneWrite) {
  CollectingWriter w;
  EXPECT_EQ(RunSync(WriteUint64(w, 1)).n, 8u);
  EXPECT_EQ(RunSync(WriteUint16(w, 0xABCD)).n, 2u);
  EXPECT_EQ(RunSync(WriteUint64(w, 0x0102030405060708ULL)).n, 8u);
  EXPECT_EQ(w.writes, 3);
  // The explicit length, 8 + 2 + 8 = 18, is needed because the data starts with zero bytes, which
  // would otherwise end the literal.
  EXPECT_EQ(w.data, std::string("\0\0\0\0\0\0\0\x01\xAB\xCD\x01\x02\x03\x04\x05\x06\x07\x08", 18));

  CollectingWriter failing;
  failing.fail_after = 1;
  // The writer takes one byte and then fails, and the caller must see both the partial count and
  // the error.
  buf::IoResult r = RunSync(WriteUint16(failing, 7));
  EXPECT_EQ(r.n, 1u);
  EXPECT_TRUE(r.err);
}

}  // namespace
}  // namespace norrix::serial
