#pragma once
// A connection that counts its bytes: what is read from it into an uplink counter, what is written
// to it into a downlink counter. The inbound stream workers wrap accepted connections in it when
// their handler keeps traffic counters.

#include <memory>

#include "core/features/stats/stats.h"
#include "core/transport/internet/connection.h"

namespace norrix::transport::internet {

class StatCouterConnection final : public Connection, public SyscallConn {
 public:
  // Either counter may be null; that direction is then not counted.
  StatCouterConnection(std::shared_ptr<Connection> conn,
                       std::shared_ptr<features::stats::Counter> uplink,
                       std::shared_ptr<features::stats::Counter> downlink)
      : conn_(std::move(conn)), uplink_(std::move(uplink)), downlink_(std::move(downlink)) {}

  // Reads count what arrived, also when the read failed after some bytes.
  Awaitable<buf::IoResult> Read(std::span<uint8_t> dst) override;
  Awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  // Writes count what was written.
  Awaitable<buf::IoResult> Write(std::span<const uint8_t> src) override;
  Awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;

  Error Close() override { return conn_->Close(); }
  Error CloseWrite() override { return conn_->CloseWrite(); }
  net::Destination LocalAddr() const override { return conn_->LocalAddr(); }
  net::Destination RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  Executor GetExecutor() const override { return conn_->GetExecutor(); }
  // The wrapped connection's socket, when it has one.
  Result<int> SyscallFd() const override;

  const std::shared_ptr<Connection>& Wrapped() const { return conn_; }

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<features::stats::Counter> uplink_;
  std::shared_ptr<features::stats::Counter> downlink_;
};

}  // namespace norrix::transport::internet
