/*
 * Runs SplicePump on a single-threaded io_context over plain descriptors instead of sockets: a
 * filled pipe or an event counter as the source, /dev/null as the destination. FdConnection
 * reports readiness through the loop's queue, and Pump records which callbacks came. One test
 * checks that a long transfer yields between turns, the other that an unsupported descriptor leads
 * to the fallback.
 */
#include "core/transport/internet/splice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace norrix::transport::internet {
namespace {

// A connection over any descriptor that can splice, always ready to be tried again.
class FdConnection final : public Connection, public SpliceSocket {
 public:
  // Takes ownership of the descriptor; the destructor closes it.
  FdConnection(int fd, Executor ex) : fd_(fd), ex_(std::move(ex)) {}
  ~FdConnection() override { ::close(fd_); }

  Result<int> SpliceFd() const override { return fd_; }
  void AsyncWaitSocket(bool, const Executor& ex, buf::ReadableCallback& cb) override {
    // Posting rather than calling back directly keeps Wait from re-entering Run. The callback is
    // held by reference, so the pump must live until the handler runs; the `keep` given to Start
    // ensures that.
    asio::post(ex, [&cb] { cb.OnReadable(Error()); });
  }

  Awaitable<buf::IoResult> Read(std::span<uint8_t>) override { co_return buf::IoResult{}; }
  Awaitable<buf::IoResult> Write(std::span<const uint8_t>) override { co_return buf::IoResult{}; }
  Error Close() override { return Error(); }
  net::Destination LocalAddr() const override { return {}; }
  net::Destination RemoteAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }
  Executor GetExecutor() const override { return ex_; }

 private:
  int fd_;
  Executor ex_;
};

// An empty `outcome` means Spliced was never called, which differs from a stored Error that holds
// no failure.
struct Pump final : SplicePump {
  using SplicePump::SplicePump;
  size_t moved = 0;
  std::optional<Error> outcome;
  bool fell_back = false;
  void OnMoved(size_t n) override { moved += n; }
  void Spliced(Error err) override { outcome = std::move(err); }
  void CannotSplice(std::shared_ptr<void>) override { fell_back = true; }
};

// A source of `size` bytes and then its end: a pipe filled and closed for writing.
int FilledPipe(int size) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  // A default pipe is smaller than the 1 MiB used here, and a non-blocking write to it would stop
  // short. Closing the write end afterwards makes the pump see the end of the stream after the
  // last byte, not EAGAIN.
  EXPECT_GE(::fcntl(p[1], F_SETPIPE_SZ, size), size);
  const std::string bytes(static_cast<size_t>(size), 's');
  EXPECT_EQ(::write(p[1], bytes.data(), bytes.size()), size);
  ::close(p[1]);
  return p[0];
}

TEST(SplicePumpTest, ABusyDirectionLetsTheLoopsOtherWorkRun) {
  asio::io_context io(1);
  const Executor ex = io.get_executor();
  constexpr int kSize = 1 << 20;  // two turns' budget
  auto pump = std::make_shared<Pump>(
      std::make_shared<FdConnection>(FilledPipe(kSize), ex),
      std::make_shared<FdConnection>(::open("/dev/null", O_WRONLY | O_CLOEXEC), ex));
  // The pump keeps itself alive through this argument; the cycle is broken when the direction ends
  // and gives up `keep`.
  pump->Start(ex, pump);
  // Other work, queued behind the direction's first turn: it runs before the copy is done.
  std::optional<size_t> moved_when_other_ran;
  std::function<void()> probe = [&] {
    if (pump->moved == 0) {
      asio::post(io, probe);
      return;
    }
    moved_when_other_ran = pump->moved;
  };
  // The first probe runs before any byte has moved and queues itself again. The pump's first turn
  // then moves at most 512 KiB and posts its next turn behind that probe, which therefore sees a
  // partial count.
  asio::post(io, probe);
  io.run();
  ASSERT_TRUE(pump->outcome);
  EXPECT_FALSE(*pump->outcome) << pump->outcome->String();
  EXPECT_EQ(pump->moved, static_cast<size_t>(kSize));
  ASSERT_TRUE(moved_when_other_ran);
  EXPECT_LE(*moved_when_other_ran, SplicePump::kBytesPerTurn);
}

TEST(SplicePumpTest, DescriptorsThatCannotSpliceFallBackBeforeAnyByte) {
  asio::io_context io(1);
  const Executor ex = io.get_executor();
  // An event counter cannot be spliced from (EINVAL).
  const int counter = ::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
  auto pump = std::make_shared<Pump>(
      std::make_shared<FdConnection>(counter, ex),
      std::make_shared<FdConnection>(::open("/dev/null", O_WRONLY | O_CLOEXEC), ex));
  pump->Start(ex, pump);
  io.run();
  EXPECT_TRUE(pump->fell_back);
  // EINVAL on the first splice, with nothing moved yet, must go to CannotSplice alone and not also
  // end the direction.
  EXPECT_FALSE(pump->outcome);
  EXPECT_EQ(pump->moved, 0u);
}

}  // namespace
}  // namespace norrix::transport::internet
