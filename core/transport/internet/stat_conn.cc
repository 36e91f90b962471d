/*
 * Forwards each operation to the wrapped connection first and adds to the counter from its result,
 * so the caller gets that result unchanged and a null counter just skips the addition.
 */
#include "core/transport/internet/stat_conn.h"

namespace norrix::transport::internet {

Awaitable<buf::IoResult> StatCouterConnection::Read(std::span<uint8_t> dst) {
  buf::IoResult r = co_await conn_->Read(dst);
  if (uplink_ && r.n > 0) uplink_->Add(static_cast<int64_t>(r.n));
  co_return r;
}

Awaitable<Result<buf::MultiBuffer>> StatCouterConnection::ReadMultiBuffer() {
  auto mb = co_await conn_->ReadMultiBuffer();
  // A failed read holds no buffer, so `mb` is tested before its length.
  if (uplink_ && mb && mb->Len() > 0) uplink_->Add(mb->Len());
  co_return mb;
}

Awaitable<buf::IoResult> StatCouterConnection::Write(std::span<const uint8_t> src) {
  buf::IoResult r = co_await conn_->Write(src);
  if (downlink_ && r.n > 0) downlink_->Add(static_cast<int64_t>(r.n));
  co_return r;
}

Awaitable<Error> StatCouterConnection::WriteMultiBuffer(buf::MultiBuffer mb) {
  // The length has to be taken before the buffer is moved away.
  int32_t len = mb.Len();
  Error err = co_await conn_->WriteMultiBuffer(std::move(mb));
  // A failed write does not say how much went out before it; only complete writes count.
  if (downlink_ && !err && len > 0) downlink_->Add(len);
  co_return err;
}

Result<int> StatCouterConnection::SyscallFd() const {
  // The wrapped connection may itself be a counting wrapper; the call then passes down through
  // each layer.
  const auto* sys = dynamic_cast<const SyscallConn*>(conn_.get());
  if (sys == nullptr) return std::unexpected(newError("the wrapped connection has no socket"));
  return sys->SyscallFd();
}

}  // namespace norrix::transport::internet
