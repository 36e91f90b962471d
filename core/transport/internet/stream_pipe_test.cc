#include "core/transport/internet/stream_pipe.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/common/buf/testing.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::transport::internet {
namespace {

struct FakeStream;

// The session's side: counts what the reader reported.
struct FakeSession {
  size_t consumed = 0;
  int reports = 0;
  void Consume(FakeStream&, size_t n) {
    consumed += n;
    ++reports;
  }
  void StreamClosedByApp(const std::shared_ptr<FakeStream>&) {}
};

struct FakeStream {
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::shared_ptr<FakeSession> Owner() const { return session; }
  std::shared_ptr<pipe::Reader> down_reader;
  std::shared_ptr<pipe::Writer> down_writer;
};

void Put(asio::io_context& ctx, pipe::Writer& w, size_t n) {
  const std::string data(n, 'x');
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, std::string_view(data));
  EXPECT_FALSE(buf::testing::RunSync(ctx, w.WriteMultiBuffer(std::move(mb))));
}

// The window a session reopens follows what the reader reports: reports come per batch, and
// whatever is held back is reported before the reader waits, or a peer that sent less than a
// batch would wait for a window that never reopens.
TEST(StreamPipeTest, ReportsReadsInBatchesAndAlwaysBeforeWaiting) {
  asio::io_context ctx;
  auto st = std::make_shared<FakeStream>();
  std::tie(st->down_reader, st->down_writer) = pipe::New();
  StreamPipeReader<FakeStream> reader(st, ctx.get_executor(), 32 << 10);
  FakeSession& session = *st->session;

  // Less than a batch, more queued behind it: held back while the reader keeps reading.
  Put(ctx, *st->down_writer, 1000);
  auto r = buf::testing::RunSync(ctx, reader.ReadMultiBuffer());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Len(), 1000);
  buf::ReleaseMulti(*r);
  EXPECT_EQ(session.consumed, 0u);

  // The next read has to wait: the 1000 bytes are reported before it does.
  std::optional<Result<buf::MultiBuffer>> pending;
  asio::co_spawn(
      ctx, reader.ReadMultiBuffer(),
      [&](std::exception_ptr, Result<buf::MultiBuffer> v) { pending.emplace(std::move(v)); });
  ctx.restart();
  ctx.poll();
  EXPECT_FALSE(pending);
  EXPECT_EQ(session.consumed, 1000u);

  // A read of a batch or more is reported at once.
  Put(ctx, *st->down_writer, 40000);
  ASSERT_TRUE(pending && *pending);
  EXPECT_EQ((*pending)->Len(), 40000);
  buf::ReleaseMulti(**pending);
  EXPECT_EQ(session.consumed, 41000u);
  EXPECT_EQ(session.reports, 2);

  // What is read just before the end is reported with it.
  Put(ctx, *st->down_writer, 10);
  st->down_writer->Close();
  r = buf::testing::RunSync(ctx, reader.ReadMultiBuffer());
  ASSERT_TRUE(r);
  buf::ReleaseMulti(*r);
  r = buf::testing::RunSync(ctx, reader.ReadMultiBuffer());
  ASSERT_FALSE(r);
  EXPECT_TRUE(buf::IsEndOfStream(r.error()));
  EXPECT_EQ(session.consumed, 41010u);
}

}  // namespace
}  // namespace norrix::transport::internet
