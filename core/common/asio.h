#pragma once
// The event loop, sockets and timers come from Boost.Asio; every wait is a coroutine returning
// Awaitable<T>. Asio calls use kUseTuple so that errors come back as values, never as throws.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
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

inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace norrix
