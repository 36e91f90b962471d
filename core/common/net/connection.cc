/*
 * Builds a socket-like connection from a reader and a writer that already exist. NewConnection
 * fills a set of parts with defaults, lets the options overwrite them in order and moves the
 * result into a StreamConnection. Reads pass through a BufferedReader and writes go straight to
 * the writer. A done flag, set by Close, is the only state the class adds: it gates writes and
 * CloseWrite, while reads do not look at it.
 */
#include "core/common/net/connection.h"

#include <utility>

#include "core/common/buf/readers.h"
#include "core/common/buf/writers.h"
#include "core/common/signal/done/done.h"
#include "core/common/task/loops.h"

namespace norrix::net {

namespace internal {

// Exists only while a connection is being built. The executor is optional so that an event loop is
// picked only when no option supplied one.
struct ConnectionParts {
  std::shared_ptr<buf::Reader> reader;
  std::shared_ptr<buf::Writer> writer;
  std::shared_ptr<common::Closable> on_close;
  Destination local;
  Destination remote;
  std::optional<Executor> executor;
};

}  // namespace internal

namespace {

using transport::internet::TimePoint;

Destination UnspecifiedTCP() { return TCPDestination(AnyIP(), Port(0)); }

class StreamConnection final : public transport::internet::Connection {
 public:
  explicit StreamConnection(internal::ConnectionParts parts)
      : reader_(std::make_shared<buf::BufferedReader>(std::move(parts.reader))),
        writer_(std::move(parts.writer)),
        on_close_(std::move(parts.on_close)),
        local_(std::move(parts.local)),
        remote_(std::move(parts.remote)),
        executor_(parts.executor ? std::move(*parts.executor) : task::DefaultLoops().Next()) {}

  Awaitable<buf::IoResult> Read(std::span<uint8_t> dst) override {
    buf::IoResult r = co_await reader_->Read(dst);
    co_return r;
  }

  // Shares the BufferedReader with Read, so bytes that a small Read left over come out here first:
  // after four bytes of "hello world" the rest is "o world".
  Awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    Result<buf::MultiBuffer> r = co_await reader_->ReadMultiBuffer();
    co_return r;
  }

  // The bytes are copied into buffers the writer then owns. The writer reports an error but no
  // count, so n is the full size on either outcome once the write was attempted, and err tells
  // them apart.
  Awaitable<buf::IoResult> Write(std::span<const uint8_t> src) override {
    if (done_.Done()) co_return buf::IoResult{0, transport::internet::ClosedError()};
    buf::MultiBuffer mb;
    // Dividing rounds down, so one is added to make room for a partly filled last buffer without
    // growing the list.
    mb.reserve(src.size() / buf::kSize + 1);
    buf::MergeBytes(mb, src);
    Error err = co_await writer_->WriteMultiBuffer(std::move(mb));
    co_return buf::IoResult{src.size(), err};
  }

  Awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    if (done_.Done()) co_return transport::internet::ClosedError();  // mb is released here
    Error err = co_await writer_->WriteMultiBuffer(std::move(mb));
    co_return err;
  }

  Error Close() override {
    // Set before the parts are closed, so a write that starts from here on is refused. Of the
    // three closes below, only the result of the last reaches the caller.
    done_.Close();
    // Only the reader's source is closed: the BufferedReader's held data belongs to the reading
    // task, which may be using it right now, and is released with the connection.
    common::Close(&reader_->underlying());
    common::Close(writer_);
    return common::Close(on_close_);
  }

  // Ends the write side: the reader at the other end of the writer sees the end of the stream.
  Error CloseWrite() override {
    // The done flag is read but not set here, so reading goes on and a later Close still runs in
    // full.
    if (done_.Done()) return transport::internet::ClosedError();
    return common::Close(writer_);
  }

  Destination LocalAddr() const override { return local_; }
  Destination RemoteAddr() const override { return remote_; }
  // Deadlines report success but no timer is started, so a caller that needs a timeout must keep
  // its own.
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  Executor GetExecutor() const override { return executor_; }

 private:
  std::shared_ptr<buf::BufferedReader> reader_;
  std::shared_ptr<buf::Writer> writer_;
  std::shared_ptr<common::Closable> on_close_;
  Destination local_;
  Destination remote_;
  Executor executor_;
  signal::done::Instance done_;
};

}  // namespace

// The lambda copies from its capture instead of moving out of it, so one option can be applied to
// several connections. The options below follow the same pattern; those that hold a pointer then
// share the object behind it.
ConnectionOption ConnectionLocalAddr(Destination addr) {
  return [addr = std::move(addr)](internal::ConnectionParts& p) { p.local = addr; };
}

ConnectionOption ConnectionRemoteAddr(Destination addr) {
  return [addr = std::move(addr)](internal::ConnectionParts& p) { p.remote = addr; };
}

// Wrapping happens when the option is applied, so NewWriter is called once for each connection
// built. This option and ConnectionInputMulti fill the same slot, and the later one wins.
ConnectionOption ConnectionInput(std::shared_ptr<buf::ByteWriter> sink) {
  return
      [sink = std::move(sink)](internal::ConnectionParts& p) { p.writer = buf::NewWriter(sink); };
}

ConnectionOption ConnectionInputMulti(std::shared_ptr<buf::Writer> writer) {
  return [writer = std::move(writer)](internal::ConnectionParts& p) { p.writer = writer; };
}

ConnectionOption ConnectionOutput(std::shared_ptr<buf::ByteReader> source) {
  return [source = std::move(source)](internal::ConnectionParts& p) {
    p.reader = buf::NewReader(source);
  };
}

ConnectionOption ConnectionOutputMulti(std::shared_ptr<buf::Reader> reader) {
  return [reader = std::move(reader)](internal::ConnectionParts& p) { p.reader = reader; };
}

ConnectionOption ConnectionOnClose(std::shared_ptr<common::Closable> closer) {
  return [closer = std::move(closer)](internal::ConnectionParts& p) { p.on_close = closer; };
}

ConnectionOption ConnectionExecutor(Executor ex) {
  return [ex = std::move(ex)](internal::ConnectionParts& p) { p.executor = ex; };
}

std::shared_ptr<transport::internet::Connection> NewConnection(
    std::vector<ConnectionOption> options) {
  internal::ConnectionParts parts;
  parts.local = UnspecifiedTCP();
  parts.remote = UnspecifiedTCP();
  for (const auto& apply : options) apply(parts);
  // Checked only after all options have run, since the reader and the writer may be given in any
  // order.
  if (!parts.reader || !parts.writer) {
    common::Must(newError("a connection needs a reader and a writer").AtError());
  }
  return std::make_shared<StreamConnection>(std::move(parts));
}

}  // namespace norrix::net
