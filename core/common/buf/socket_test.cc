/*
 * Runs the socket adapters and the readers above them over real connected sockets, with both ends
 * in one process and on one thread. Plain blocking calls on the peer set the scene, and coroutines
 * driven by the fixture's io_context do the reading. Tests that need two coroutines at once spawn
 * both and then run the context until no work is left. Several tests loop over both reader kinds,
 * since waiting, errors and closing must look the same through either.
 */
#include "core/common/buf/socket.h"

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/ssl.hpp>
#include <random>

#include "core/common/buf/copy.h"
#include "core/common/buf/readers.h"
#include "core/common/buf/testing.h"
#include "core/common/buf/writers.h"

namespace norrix::buf {

// Transports wrap TLS streams too: the adapter must build over them.
template class StreamAdapter<asio::ssl::stream<asio::ip::tcp::socket>>;

namespace {

using asio::ip::tcp;
using testing::Lens;
using testing::RecordingWriter;
using testing::RunSync;
using Lengths = std::vector<int32_t>;
using UnixSocket = asio::local::stream_protocol::socket;

// Owns the one event loop that a test's sockets and coroutines share, and makes the socket pairs
// on it.
class SocketTest : public ::testing::Test {
 protected:
  // A connected loopback TCP pair: {ours, peer}.
  std::pair<tcp::socket, tcp::socket> TcpPair() {
    // Port 0 lets the system choose a free port, which connect then reads back from the acceptor.
    tcp::acceptor acceptor(ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket ours(ctx_);
    // Connecting before accept does not block this single thread: the kernel completes the
    // handshake for a listening socket and queues the connection.
    ours.connect(acceptor.local_endpoint());
    tcp::socket peer = acceptor.accept();
    return {std::move(ours), std::move(peer)};
  }
  std::pair<UnixSocket, UnixSocket> UnixPair() {
    UnixSocket a(ctx_), b(ctx_);
    asio::local::connect_pair(a, b);
    return {std::move(a), std::move(b)};
  }
  template <typename T>
  T Run(Awaitable<T> a) {
    return RunSync(ctx_, std::move(a));
  }
  template <typename Sock>
  static void SendAll(Sock& s, std::string_view data) {
    // Blocks until everything is handed to the kernel. No reader runs meanwhile, so the data must
    // fit into the socket buffers or the test hangs.
    asio::write(s, asio::buffer(data.data(), data.size()));
  }

  asio::io_context ctx_;
};

TEST_F(SocketTest, SingleReaderOverLoopbackTcp) {
  auto [ours, peer] = TcpPair();
  auto stream = std::make_shared<TcpStream>(std::move(ours));
  std::shared_ptr<Reader> reader = NewReader(stream, false);
  ASSERT_NE(dynamic_cast<SingleReader*>(reader.get()), nullptr);
  SendAll(peer, "hello");
  auto got = Run(reader->ReadMultiBuffer());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->String(), "hello");
  // Closes only the peer's sending side, which the reader sees as an orderly end of the stream.
  peer.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(Run(reader->ReadMultiBuffer()).error(), EndOfStream());
}

TEST_F(SocketTest, ReadVBatchGrowsAndShrinks) {
  auto [ours, peer] = UnixPair();
  auto stream = std::make_shared<UnixStream>(std::move(ours));
  std::shared_ptr<Reader> reader = NewReader(stream, true);
  auto* readv = dynamic_cast<ReadVReader*>(reader.get());
  ASSERT_NE(readv, nullptr);
  // One read: the bytes sent before it, the buffer lengths it returns, and the batch size it
  // leaves for the next read. The steps build on each other, so their order matters.
  struct Step {
    int32_t sent;
    Lengths got;
    uint32_t next;
  };
  std::vector<Step> steps = {
      {100, {100}, 1},                     // one-buffer read, not full: stays at 1
      {2048, {2048}, 4},                   // a full one-buffer read moves to 4
      {5000, {2048, 2048, 904}, 3},        // fewer than 4 used: shrink to 3
      {3 * 2048, {2048, 2048, 2048}, 12},  // every buffer used: grow fourfold
      {12 * 2048, Lengths(12, 2048), 32},  // capped at 32
      {40 * 2048, Lengths(32, 2048), 32},  // 32 buffers at most per read
      {0, Lengths(8, 2048), 8},            // the rest of the last step
      {1, {1}, 1},                         // shrink to what was used
  };
  for (const Step& s : steps) {
    // A step that sends nothing reads what the step before left over: 40 buffers' worth sent minus
    // 32 read leaves 8. Without such a rest the read would wait forever.
    if (s.sent > 0) SendAll(peer, std::string(static_cast<size_t>(s.sent), 'v'));
    auto got = Run(reader->ReadMultiBuffer());
    ASSERT_TRUE(got.has_value()) << s.sent << " " << got.error().String();
    EXPECT_EQ(Lens(*got), s.got) << s.sent;
    EXPECT_EQ(readv->Current(), s.next) << s.sent;
  }
  peer.close();
  EXPECT_EQ(Run(reader->ReadMultiBuffer()).error(), EndOfStream());
}

TEST_F(SocketTest, ConnectionResetIsAnErrorNotNoData) {
  for (bool readv : {false, true}) {
    auto [ours, peer] = TcpPair();
    auto stream = std::make_shared<TcpStream>(std::move(ours));
    std::shared_ptr<Reader> reader = NewReader(stream, readv);
    // Get a vectored reader past its one-buffer stage first.
    SendAll(peer, std::string(2048, 'x'));
    ASSERT_TRUE(Run(reader->ReadMultiBuffer()).has_value());
    // The full 2048-byte read moved the batch from 1 to 4, so the next read goes through
    // TryReadBatch rather than the one-buffer path.
    if (readv) EXPECT_EQ(dynamic_cast<ReadVReader&>(*reader).Current(), 4u);
    // Close with a reset.
    peer.set_option(asio::socket_base::linger(true, 0));
    // With linger on and a timeout of zero, close aborts the connection with a reset instead of
    // ending it in order.
    peer.close();
    auto got = Run(reader->ReadMultiBuffer());
    ASSERT_FALSE(got.has_value()) << readv;
    // The end of a stream counts as success when copying, so a reset taken for it would make a
    // cut-off transfer look complete.
    EXPECT_NE(got.error(), EndOfStream()) << readv;
    EXPECT_EQ(got.error().Code(), std::errc::connection_reset) << got.error().String();
  }
}

TEST_F(SocketTest, PendingReadEndsWhenTheSocketIsClosed) {
  for (bool readv : {false, true}) {
    auto [ours, peer] = TcpPair();
    auto stream = std::make_shared<TcpStream>(std::move(ours));
    std::shared_ptr<Reader> reader = NewReader(stream, readv);
    if (readv) {
      SendAll(peer, std::string(2048, 'x'));
      ASSERT_TRUE(Run(reader->ReadMultiBuffer()).has_value());
    }
    // Empty until the read finishes, which keeps a read that never ended apart from one that ended
    // with an error.
    std::optional<Result<MultiBuffer>> result;
    asio::co_spawn(
        ctx_, [&]() -> Awaitable<void> { result = co_await reader->ReadMultiBuffer(); },
        asio::detached);
    asio::co_spawn(
        ctx_,
        [&]() -> Awaitable<void> {
          // Let the reader reach its wait first.
          co_await asio::post(ctx_, asio::use_awaitable);
          EXPECT_FALSE(stream->Close());
        },
        asio::detached);
    // A context that has run out of work stays stopped, and run would return at once; the vectored
    // pass has already used it for its first read.
    ctx_.restart();
    ctx_.run();
    // Closing must wake the waiting read; if it did not, nothing would be stored here.
    ASSERT_TRUE(result.has_value()) << readv;
    EXPECT_FALSE(result->has_value()) << readv;
  }
}

TEST_F(SocketTest, CloseTwiceNeverClosesAReusedDescriptor) {
  auto [ours, peer] = TcpPair();
  // Remembers the number before the socket moves into the stream, to recognise it when the system
  // gives it out again.
  int fd = ours.native_handle();
  TcpStream stream(std::move(ours));
  EXPECT_FALSE(stream.Close());
  // The system hands the lowest free descriptor out again.
  auto [reused, reused_peer] = UnixPair();
  if (reused.native_handle() != fd && reused_peer.native_handle() != fd) {
    GTEST_SKIP() << "descriptor " << fd << " was not reused";
  }
  // The stream finds its socket no longer open and returns without a system call, so the
  // descriptor's new owner is untouched.
  EXPECT_FALSE(stream.Close());
  EXPECT_TRUE(reused.is_open());
  // The is_open check reads only Asio's own state, so real traffic in both directions has to show
  // that the descriptor still works.
  SendAll(reused_peer, "still here");
  SendAll(reused, "both ways");
  // The closed stream neither reads nor waits on the descriptor's new owner.
  std::optional<IoResult> raw = stream.TryRead({});
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->err, ClosedSocketError());
  EXPECT_EQ(Run(stream.WaitReadable()), ClosedSocketError());
  auto shared = std::make_shared<TcpStream>(std::move(stream));
  // Usable reports the closed socket, so NewReader falls back to a SingleReader even with vectored
  // reads on; its first TryRead then gives the same error.
  EXPECT_EQ(Run(NewReader(shared, true)->ReadMultiBuffer()).error(), ClosedSocketError());
  EXPECT_EQ(Run(NewReader(shared, false)->ReadMultiBuffer()).error(), ClosedSocketError());
  std::string got(10, '\0');
  // Waits for all ten bytes. They are complete only if none of the reads on the closed stream took
  // data from the reused descriptor.
  asio::read(reused, asio::buffer(got));
  EXPECT_EQ(got, "still here");
}

TEST_F(SocketTest, CopyOverLoopbackTcp) {
  // 307217 bytes, no multiple of the 10000-byte step: 30 full lists and a last one of 7217.
  std::string payload(300 * 1024 + 17, '\0');
  // The fixed seed repeats the same bytes on each run, and random content makes lost or reordered
  // pieces show.
  std::mt19937 rng(7);
  for (char& c : payload) c = static_cast<char>(rng());
  for (bool readv : {false, true}) {
    auto [ours, peer] = TcpPair();
    auto src = std::make_shared<TcpStream>(std::move(ours));
    auto dst = std::make_shared<TcpStream>(std::move(peer));
    std::shared_ptr<Writer> writer = NewWriter(dst);
    ASSERT_NE(dynamic_cast<BufferToBytesWriter*>(writer.get()), nullptr);
    std::shared_ptr<Reader> reader = NewReader(src, readv);
    RecordingWriter sink;
    SizeCounter counter;
    // Starts as an error, so a copy that never finishes cannot pass for a successful one.
    Error copy_err = Error::Foreign("not run");
    asio::co_spawn(
        ctx_,
        [&]() -> Awaitable<void> {
          // Several buffers per list: each list goes out in one gather write.
          for (size_t off = 0; off < payload.size(); off += 10000) {
            MultiBuffer mb;
            MergeBytes(mb, std::string_view(payload).substr(off, 10000));
            Error err = co_await writer->WriteMultiBuffer(std::move(mb));
            EXPECT_FALSE(err) << err.String();
          }
          // Ends the stream for the reader. Without it the copy would keep waiting and run would
          // not return.
          dst->stream().shutdown(tcp::socket::shutdown_send);
        },
        asio::detached);
    asio::co_spawn(
        ctx_,
        [&]() -> Awaitable<void> {
          copy_err = co_await Copy(*reader, sink, {CountSize(&counter)});
        },
        asio::detached);
    ctx_.restart();
    ctx_.run();
    EXPECT_FALSE(copy_err) << copy_err.String();
    EXPECT_EQ(counter.size, static_cast<int64_t>(payload.size()));
    // Compares inside EXPECT_TRUE, so a mismatch does not print both payloads.
    EXPECT_TRUE(sink.All() == payload) << readv;
  }
}

}  // namespace
}  // namespace norrix::buf
