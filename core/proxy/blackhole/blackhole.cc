/*
 * Ends sessions without contacting a destination. The configured response is resolved once, when
 * the handler is created, so an unusable configuration fails there and not in the middle of a
 * session. Sessions then share that immutable response: each has it written to the downlink, waits
 * if it reported any bytes, and breaks the downlink off.
 */
#include "core/proxy/blackhole/blackhole.h"

#include <chrono>
#include <utility>

#include "core/common/buf/buffer.h"
#include "core/common/buf/multi_buffer.h"
#include "core/common/registry.h"
#include "core/common/serial/typed_message.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::proxy::blackhole {
namespace {

// How long the answer may take to reach the client before the downlink is interrupted.
constexpr std::chrono::seconds kResponseGrace{1};

}  // namespace

// The zero makes Process skip its wait.
Awaitable<int32_t> NoneResponse::WriteTo(buf::Writer&) const { co_return 0; }

Awaitable<int32_t> HTTPResponse::WriteTo(buf::Writer& writer) const {
  buf::Buffer b = buf::New();
  b.WriteString(kHTTPResponse);
  Error ignored = co_await writer.WriteMultiBuffer(buf::MultiBuffer(std::move(b)));
  (void)ignored;
  // Counts the whole response even after a failed write, so the wait in Process follows in that
  // case too.
  co_return static_cast<int32_t>(kHTTPResponse.size());
}

Result<std::shared_ptr<const ResponseConfig>> GetInternalResponse(const Config& config) {
  if (!config.has_response()) return std::make_shared<const NoneResponse>();
  auto msg = serial::GetInstance(config.response());
  if (!msg) return std::unexpected(msg.error());
  const auto* type = (*msg)->GetDescriptor();
  // A generated message type has a single descriptor, so comparing addresses is enough to identify
  // it.
  if (type == ::norrix::core::proxy::blackhole::NoneResponse::descriptor()) {
    return std::make_shared<const NoneResponse>();
  }
  if (type == ::norrix::core::proxy::blackhole::HTTPResponse::descriptor()) {
    return std::make_shared<const HTTPResponse>();
  }
  return std::unexpected(newError("unknown response type: ", type->full_name()));
}

Awaitable<Error> Handler::Process(session::Context, transport::Link link,
                                  transport::internet::Dialer&) {
  const int32_t written = co_await response_->WriteTo(*link.writer);
  if (written > 0) {
    // A plain wait: the answer gets its time even when the session ends sooner.
    asio::steady_timer timer(co_await asio::this_coro::executor, kResponseGrace);
    auto [ec] = co_await timer.async_wait(kUseTuple);
    (void)ec;
  }
  // Has to come after the wait, or the answer could be cut off before the client gets it. With
  // nothing written, the session breaks at once.
  transport::pipe::CloseError(link.writer);
  co_return Error();
}

void Register() {
  common::Must(common::RegisterConfig<Config>(
      [](const session::Context&, const Config& config) -> Result<std::shared_ptr<common::Object>> {
        auto response = GetInternalResponse(config);
        if (!response) return std::unexpected(response.error());
        return std::make_shared<Handler>(std::move(*response));
      }));
}

}  // namespace norrix::proxy::blackhole
