#pragma once
// Test peers for the Quorm handlers: users, a loopback listener that serves each connection with
// a Quorm inbound as the inbound worker does, and a client that writes request bytes by hand (so
// that tests can damage them) and reads responses. For tests only.

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/buf/testing.h"
#include "core/common/protocol/headers.h"
#include "core/common/protocol/id.h"
#include "core/common/protocol/user.h"
#include "core/common/task/loops.h"
#include "core/proxy/quorm/account.h"
#include "core/proxy/quorm/encoding/client.h"
#include "core/proxy/quorm/inbound/inbound.h"
#include "core/proxy/testing.h"
#include "core/transport/internet/system_connection.h"

namespace norrix::proxy::quorm::testing {

// A configured Quorm user (the User message).
inline protocol::User UserMessage(const std::string& id, const std::string& email,
                                  protocol::SecurityType security, uint32_t alter_id = 0,
                                  uint32_t level = 0) {
  Account account;
  account.set_id(id);
  account.set_alter_id(alter_id);
  account.mutable_security_settings()->set_type(security);
  protocol::User user;
  user.set_email(email);
  user.set_level(level);
  user.mutable_account()->set_type(Account::descriptor()->full_name());
  user.mutable_account()->set_value(account.SerializeAsString());
  return user;
}

inline std::shared_ptr<const protocol::MemoryUser> MemoryUserOf(const std::string& id,
                                                                const std::string& email,
                                                                protocol::SecurityType security) {
  Account account;
  account.set_id(id);
  account.mutable_security_settings()->set_type(security);
  return std::make_shared<const protocol::MemoryUser>(
      protocol::MemoryUser{*AsAccount(account), email, 0});
}

// The texts of the buffers a reader hands out until it ends, and the error that ended it.
inline Awaitable<std::pair<std::vector<std::string>, Error>> DrainParts(
    std::shared_ptr<buf::Reader> reader) {
  std::vector<std::string> parts;
  while (true) {
    Result<buf::MultiBuffer> mb = co_await reader->ReadMultiBuffer();
    if (!mb) co_return std::make_pair(std::move(parts), mb.error());
    for (const buf::Buffer& b : *mb) parts.push_back(b.String());
    buf::ReleaseMulti(*mb);
  }
}

// Serves every connection to a loopback port with the handler, as the inbound worker does: a
// session context with an ID and the Inbound record, Process, then the context is cancelled and
// the connection closed. Each result is kept.
class QuormListener {
 public:
  QuormListener(std::shared_ptr<inbound::Handler> handler,
                std::shared_ptr<features::routing::Dispatcher> dispatcher)
      : acceptor_(task::DefaultLoops().Next(), proxy::testing::Loopback()),
        state_(std::make_shared<State>()) {
    task::DefaultLoops().Start();
    asio::co_spawn(acceptor_.get_executor(),
                   Accept(&acceptor_, std::move(handler), std::move(dispatcher), Dest(), state_),
                   asio::detached);
  }
  ~QuormListener() {
    std::promise<void> done;
    asio::post(acceptor_.get_executor(), [&] {
      acceptor_.close();
      done.set_value();
    });
    done.get_future().wait();
  }
  net::Destination Dest() const { return proxy::testing::ToDest(acceptor_.local_endpoint()); }

  // Waits until n connections were served; their results in the order they ended.
  std::vector<Error> WaitResults(size_t n) {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, proxy::testing::kPeerTimeout,
                        [&] { return state_->results.size() >= n; });
    return state_->results;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Error> results;
  };

  static Awaitable<void> Accept(proxy::testing::Tcp::acceptor* acceptor,
                                std::shared_ptr<inbound::Handler> handler,
                                std::shared_ptr<features::routing::Dispatcher> dispatcher,
                                net::Destination gateway, std::shared_ptr<State> state) {
    while (true) {
      proxy::testing::Tcp::socket s(task::DefaultLoops().Next());
      auto [ec] = co_await acceptor->async_accept(s, kUseTuple);
      if (ec) co_return;
      auto conn = transport::internet::TCPConnection::New(std::move(s));
      asio::co_spawn(
          conn->GetExecutor(),
          [handler, dispatcher, gateway, conn, state]() -> Awaitable<void> {
            session::Context ctx = proxy::testing::SessionContext(conn->RemoteAddr(), gateway);
            Error err = co_await handler->Process(ctx, net::Network::TCP, conn, dispatcher);
            ctx.Cancel();
            conn->Close();
            std::lock_guard lock(state->mu);
            state->results.push_back(err);
            state->cv.notify_all();
          },
          asio::detached);
    }
  }

  proxy::testing::Tcp::acceptor acceptor_;
  std::shared_ptr<State> state_;
};

// A Quorm client that makes the bytes of one request and reads the bytes of its response.
class RawClient {
 public:
  explicit RawClient(protocol::RequestHeader header)
      : header_(std::move(header)), session_(protocol::DefaultIDHash) {}

  const protocol::RequestHeader& header() const { return header_; }

  // The authentication and the encrypted header for second `ts`.
  std::string Opening(protocol::Timestamp ts, uint8_t padding = 3) {
    buf::testing::CollectingWriter w;
    Error err = buf::testing::RunSync(session_.EncodeRequestHeaderAt(header_, w, ts, padding));
    if (err) return "<encode failed: " + err.String() + ">";
    return w.data;
  }
  // The body bytes of the parts (each its own write, so each its own datagram for UDP), with the
  // end marker when asked.
  std::string Body(const std::vector<std::string>& parts, bool end) {
    if (!body_) body_ = *session_.EncodeRequestBody(header_, sink_);
    for (const std::string& p : parts) {
      buf::MultiBuffer mb;
      buf::MergeBytes(mb, p);
      buf::testing::RunSync(body_->WriteMultiBuffer(std::move(mb)));
    }
    if (end) buf::testing::RunSync(body_->WriteMultiBuffer(buf::MultiBuffer()));
    std::string out = std::move(sink_->data);
    sink_->data.clear();
    return out;
  }
  // Decodes a whole response: its header (or the error) and the parts of its body with the error
  // that ended it.
  struct Response {
    Result<protocol::ResponseHeader> header;
    std::vector<std::string> parts;
    Error end;
  };
  Response Decode(const std::string& bytes) {
    auto source = std::make_shared<buf::testing::ScriptedReader>();
    source->Add(bytes);
    Response r{buf::testing::RunSync(session_.DecodeResponseHeader(source)), {}, {}};
    if (!r.header) return r;
    auto body = session_.DecodeResponseBody(header_, source);
    if (!body) {
      r.end = body.error();
      return r;
    }
    std::tie(r.parts, r.end) = buf::testing::RunSync(DrainParts(*body));
    return r;
  }

 private:
  protocol::RequestHeader header_;
  encoding::ClientSession session_;
  std::shared_ptr<buf::testing::CollectingWriter> sink_ =
      std::make_shared<buf::testing::CollectingWriter>();
  std::shared_ptr<buf::Writer> body_;
};

}  // namespace norrix::proxy::quorm::testing
