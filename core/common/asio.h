#pragma once
// The event loop, sockets and timers come from Boost.Asio; every wait is a coroutine returning
// Awaitable<T>. Asio calls use kUseTuple so that errors come back as values, never as throws.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace norrix {

namespace asio = boost::asio;

template <typename T = void>
using Awaitable = asio::awaitable<T>;

using Executor = asio::any_io_executor;

namespace internal {

// The completion handler of an operation a coroutine waits for. It says it continues the work
// under way: an operation that completes at once (data already there) queues its completion on
// the thread that started it instead of waking another I/O thread to run it.
template <typename Handler>
class ContinuationHandler {
 public:
  explicit ContinuationHandler(Handler handler) : handler_(std::move(handler)) {}

  template <typename... Args>
  void operator()(Args&&... args) {
    std::move(handler_)(std::forward<Args>(args)...);
  }

  friend bool asio_handler_is_continuation(ContinuationHandler*) { return true; }

  Handler handler_;
};

// A completion token whose handler is a ContinuationHandler around the handler of `token`.
template <typename Token>
struct AsContinuation {
  Token token;
};

}  // namespace internal

inline constexpr auto kUseTuple =
    internal::AsContinuation<decltype(asio::as_tuple(asio::use_awaitable))>{
        asio::as_tuple(asio::use_awaitable)};

}  // namespace norrix

namespace boost::asio {

template <typename Token, typename... Signatures>
struct async_result<norrix::internal::AsContinuation<Token>, Signatures...> {
  using return_type = typename async_result<Token, Signatures...>::return_type;

  template <typename Initiation>
  struct Wrapped {
    Initiation initiation;

    template <typename Handler, typename... Args>
    void operator()(Handler&& handler, Args&&... args) && {
      std::move(initiation)(norrix::internal::ContinuationHandler<std::decay_t<Handler>>(
                                std::forward<Handler>(handler)),
                            std::forward<Args>(args)...);
    }
  };

  template <typename Initiation, typename RawToken, typename... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    return async_initiate<const Token&, Signatures...>(
        Wrapped<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)}, token.token,
        std::forward<Args>(args)...);
  }
};

// The wrapped handler's executor, allocator and cancellation slot are the handler's own.
template <template <typename, typename> class Associator, typename Handler,
          typename DefaultCandidate>
struct associator<Associator, norrix::internal::ContinuationHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const norrix::internal::ContinuationHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler_);
  }
  static auto get(const norrix::internal::ContinuationHandler<Handler>& h,
                  const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler_, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler_, c);
  }
};

}  // namespace boost::asio
