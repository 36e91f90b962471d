/*
 * Drives the proxy server through whole client connections and checks both ends of each one. The
 * client's bytes go in over a TCP pair, Process runs on the connection's own executor, and what it
 * dispatches lands in an in-memory upstream that records the request and plays back a canned
 * answer. Afterwards a test compares the bytes the client received, the returned error, the
 * dispatched destinations, the forwarded requests and the captured log lines. The upstream's
 * records are shared between its coroutines and the test's thread, so a mutex guards them. The
 * event loops have to be started before a session is spawned on them.
 */
#include "core/proxy/http/server.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/common/buf/testing.h"
#include "core/common/task/testing.h"
#include "core/proxy/http/protocol.h"
#include "core/proxy/http/stream.h"
#include "core/proxy/testing.h"
#include "core/transport/internet/listener.h"
#include "core/transport/internet/testing.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::proxy::http {
namespace {

using proxy::testing::FakePolicy;
using proxy::testing::SessionContext;
using proxy::testing::TcpPair;
using transport::internet::Connection;
using transport::internet::testing::ScopedCapture;

// Canned upstream behaviours besides a response text.
const std::string kEcho = "<echo>";  // a tunnel: everything comes back
// Dispatch acts on kEcho before anything is read, while Serve acts on this marker after it has
// recorded the request. Both are compared as whole strings, so a real response text cannot be
// mistaken for either.
const std::string kHold = "<hold>";  // reads the request, then never answers nor ends

// CopyBody reports progress to an activity updater. The fake upstream has no idle timer to keep
// alive, so the reports are dropped.
struct NoActivity final : signal::ActivityUpdater {
  void Update() override {}
};

// Takes a chunked body and keeps its data.
class DechunkingWriter final : public buf::Writer {
 public:
  // Grows over all writes: the chunks "Wiki" and "pedia" end up here as "Wikipedia", without
  // sizes, extensions or the closing zero chunk.
  std::string data;
  Awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    buf::MultiBuffer out;
    // What was decoded is appended before the error is returned, so data ahead of a malformed
    // chunk still shows up in the comparison.
    Error err = decoder_.Decode(mb, out);
    data += out.String();
    co_return err;
  }

 private:
  // A member and not a local of the write, because a chunk or its size line may be split between
  // two writes and the decoder has to carry its position across them.
  ChunkedDecoder decoder_;
};

// Upstream HTTP servers in memory behind a dispatcher: dispatch i reads one request through the
// proxy's own reader (its head as forwarded and its body's data are kept) and answers with
// responses[i], then ends its side; an empty response ends it without an answer.
class Upstream final : public features::routing::Dispatcher {
 public:
  // The head is kept byte for byte, up to and including its blank line, so tests can compare field
  // order as well. The body is kept without chunk framing, which lets one expected text serve both
  // framings.
  struct Seen {
    std::string head;
    std::string body;
  };

  // The state sits behind a shared pointer because the serving coroutines are detached and may
  // still run after this object is gone.
  explicit Upstream(std::vector<std::string> responses) : state_(std::make_shared<State>()) {
    state_->responses = std::move(responses);
  }

  Error Start() override { return {}; }
  Error Close() override { return {}; }
  features::TypeKey Type() const override { return features::routing::DispatcherType(); }

  // Returns without waiting for the upstream: the coroutine started here does the reading and
  // answering while the proxy already uses the link. A dispatch beyond the end of the response
  // list gets the empty response, so an unexpected extra request ends unanswered and also shows up
  // in the destinations.
  Result<transport::Link> Dispatch(session::Context ctx, const net::Destination& dest) override {
    (void)ctx;
    size_t i;
    {
      // Taking the index and appending the destination under one lock gives each dispatch its own
      // number, even when two arrive at once. The first sees an empty list and takes responses[0].
      std::lock_guard lock(state_->mu);
      i = state_->dests.size();
      state_->dests.push_back(dest.String());
    }
    // One pipe for each direction. The proxy writes to up_writer and reads from down_reader; the
    // fake server holds the two opposite ends.
    auto [up_reader, up_writer] = transport::pipe::New();
    auto [down_reader, down_writer] = transport::pipe::New();
    // Read without the lock: the list is filled in the constructor and not changed afterwards.
    const std::string response = i < state_->responses.size() ? state_->responses[i] : "";
    if (response == kEcho) {
      asio::co_spawn(task::DefaultLoops().Next(), proxy::testing::EchoLink(up_reader, down_writer),
                     asio::detached);
    } else {
      asio::co_spawn(task::DefaultLoops().Next(), Serve(state_, response, up_reader, down_writer),
                     asio::detached);
    }
    return transport::Link{down_reader, up_writer};
  }

  std::vector<std::string> Dests() {
    std::lock_guard lock(state_->mu);
    return state_->dests;
  }
  // A request is recorded once its body has been read and before its answer is written, so a
  // client that has received an answer can count on finding the request here.
  std::vector<Seen> Requests() {
    std::lock_guard lock(state_->mu);
    return state_->seen;
  }

 private:
  // The mutex covers the lists that change while sessions run: dests, seen and held.
  struct State {
    std::mutex mu;
    std::vector<std::string> responses;
    std::vector<std::string> dests;
    std::vector<Seen> seen;
    // Pipe ends of requests that are to stay unanswered. They remain referenced here after the
    // coroutine has returned, for as long as the state lives.
    std::vector<transport::Link> held;
  };

  // Static, with its parameters taken by value: the coroutine is detached, so it must not depend
  // on the Upstream object or on locals of Dispatch.
  static Awaitable<void> Serve(std::shared_ptr<State> state, std::string response,
                               std::shared_ptr<buf::Reader> up, std::shared_ptr<buf::Writer> down) {
    MessageReader reader(up);
    Result<std::string> head = co_await reader.ReadHead(kMaxHeadBytes);
    // Without a complete head there is nothing to record. Closing with an error lets the proxy's
    // read of the answer fail instead of waiting.
    if (!head) {
      transport::pipe::CloseError(down);
      co_return;
    }
    Seen seen{.head = *head};
    auto parsed = ParseRequest({reinterpret_cast<const uint8_t*>(head->data()), head->size()});
    // Both the parse and the value inside it must be present. Otherwise the head is still
    // recorded, with an empty body.
    if (parsed && *parsed) {
      const Request& r = (*parsed)->message;
      NoActivity none;
      // CopyBody passes a chunked body on with its framing, so that case needs the decoding
      // writer. Other framings, including a request without a body, go to the plain recorder.
      if (r.framing == Framing::kChunked) {
        DechunkingWriter body;
        co_await CopyBody(reader, body, r.framing, r.length, none);
        seen.body = body.data;
      } else {
        buf::testing::RecordingWriter body;
        co_await CopyBody(reader, body, r.framing, r.length, none);
        seen.body = body.All();
      }
    }
    {
      std::lock_guard lock(state->mu);
      state->seen.push_back(std::move(seen));
      // Returns without closing either pipe, so the proxy sees neither an answer nor an end and
      // has to rely on its own idle timer.
      if (response == kHold) {
        state->held.push_back(transport::Link{up, down});
        co_return;
      }
    }
    // A failed write is ignored, since the tests judge by what reached the client. An empty
    // response skips the write and goes straight to the close.
    if (!response.empty()) {
      Error err = co_await down->WriteMultiBuffer(buf::testing::MakeMulti({response}));
      (void)err;
    }
    // The close is part of the answer: a response without a length, such as the HTTP/1.0 one in
    // the table, is complete only when the stream ends.
    common::Close(down);
  }

  std::shared_ptr<State> state_;
};

const net::Destination kGateway = net::TCPDestination(net::LocalHostIP(), net::Port(3128));

// Without a policy manager of its own, a test gets a fresh FakePolicy.
std::shared_ptr<Server> NewTestServer(bool locked, bool transparent = false,
                                      std::shared_ptr<features::policy::Manager> policy = nullptr) {
  ServerConfig config;
  // The second account's password contains a colon, which checks that the user name ends at the
  // first colon and the rest belongs to the password.
  if (locked) {
    (*config.mutable_accounts())["alice"] = "s3cret";
    (*config.mutable_accounts())["bob"] = "pa:ss";
  }
  config.set_allow_transparent(transparent);
  return std::make_shared<Server>(std::make_shared<const ServerConfig>(config),
                                  policy ? policy : std::make_shared<FakePolicy>());
}

// Returns while the session is still running, so that the caller can send input or wait. The
// lambda captures by copy because this function's parameters are gone by then.
std::future<Error> StartProcess(std::shared_ptr<Server> server, std::shared_ptr<Connection> conn,
                                std::shared_ptr<features::routing::Dispatcher> dispatcher) {
  // Done for each session, because any test may be run alone and then be the first to need the
  // loops.
  task::DefaultLoops().Start();
  const session::Context ctx = SessionContext({}, kGateway);
  // The session runs on its connection's loop, as the inbound worker runs it.
  return task::testing::Spawn(conn->GetExecutor(), [=]() {
    return server->Process(ctx, net::Network::TCP, conn, dispatcher);
  });
}

// One connection: the client sends `input` and ends its side; the session runs to its end and
// the connection is closed as the inbound worker does. What the client got, and the result.
std::pair<std::string, Error> Session(std::shared_ptr<Server> server,
                                      std::shared_ptr<Upstream> upstream,
                                      const std::string& input) {
  // The order matters. The session starts first so that large input is read while it is being
  // sent, and the server side is closed before ReceiveAll, which reads up to the end of the
  // stream. Until then the output waits in the socket buffers, so a case's expected output has to
  // stay small.
  TcpPair pair;
  auto done = StartProcess(server, pair.server, upstream);
  pair.Send(input);
  // Ends the sending direction alone; the client can still receive. A server waiting for another
  // request now meets the end of the stream instead of its handshake timeout.
  pair.client.shutdown(asio::socket_base::shutdown_send);
  Error err = task::testing::Await(std::move(done));
  pair.server->Close();
  return {pair.ReceiveAll(), err};
}

// Gives the complete field value, scheme word included. Credentials missing from this list yield
// an empty string, so a new case with other credentials needs a line here.
std::string Basic(std::string_view user_password) {
  // Base64 of the few credentials the table uses.
  if (user_password == "alice:s3cret") return "Basic YWxpY2U6czNjcmV0";
  if (user_password == "alice:guess") return "Basic YWxpY2U6Z3Vlc3M=";
  if (user_password == "bob:pa:ss") return "Basic Ym9iOnBhOnNz";
  return "";
}

// The Connection field has to be dropped on the way and X-Up has to survive. The known length of 2
// is what earns the keep-alive fields in the relayed form: they appear even when the client did
// not ask to keep the connection, as the first case in the table shows. The length itself is
// written last, after those fields.
const std::string kOK =
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\nX-Up: 1\r\n\r\nhi";
// kOK as the client gets it: the hop-by-hop fields replaced by the keep-alive ones.
const std::string kOKRelayed =
    "HTTP/1.1 200 OK\r\nX-Up: 1\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive\r\n"
    "Keep-Alive: timeout=4\r\nContent-Length: 2\r\n\r\nhi";
// A whole field line with its line ending, to be placed among other fields. The "\r\n" that
// follows it in an input is the blank line that ends the head.
const std::string kKeep = "Proxy-Connection: keep-alive\r\n";

TEST(HTTPProxyServerTest, Sessions) {
  // One connection from start to end. The defaults describe an open server without transparent
  // forwarding whose session ends without an error.
  struct Case {
    std::string name;
    bool locked = false;
    bool transparent = false;
    std::string input;
    std::vector<std::string> responses;
    std::string output;                             // everything the client receives
    // Matched as a substring, so a case may name the whole chain of causes or just its telling
    // part.
    std::string error;                              // part of the result's text; empty for none
    log::Severity severity = log::Severity::kInfo;  // of the result, when it is an error
    std::vector<std::string> dests;                 // the dispatched destinations
    std::vector<std::string> heads;                 // the forwarded heads (checked when given)
    std::vector<std::string> bodies;  // the forwarded bodies' data (checked when given)
    // Request lines and access lines logged, when not one per destination.
    int lines = -1;
    // Negative means one line per dispatched destination. The exceptions show the order of the
    // server's steps: a credentials failure logs neither line, a bad port has logged the request
    // line but not yet the access line, and an origin-form request is refused after both, although
    // nothing was dispatched.
    int accesses = -1;
  };
  // Carries a chunk extension and a trailer field, and the expected output has neither: the proxy
  // writes the chunks anew, so "5;x=y" reaches the client as a plain "5".
  const std::string chunked_response =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\nT: 1\r\n\r\n";
  // Many inputs hold a second request behind the first to show whether the connection goes on. If
  // it does not, the second is left unread, one destination is recorded and the result is no
  // error. If it does, the session ends by meeting the client's end of stream while waiting for a
  // further request, which is an error of Info severity. Input that cannot be parsed gets no
  // answer at all, so those cases leave the output empty, whereas a refused request or failed
  // credentials do get a canned reply.
  const std::vector<Case> cases = {
      {.name = "hop-by-hop fields stay behind; no keep-alive asked",
       .input = "GET http://a.test/x?y HTTP/1.1\r\nUser-Agent: t\r\nProxy-Authorization: " +
                Basic("alice:s3cret") +
                "\r\nConnection: X-Drop\r\nX-Drop: 1\r\nAccept: */*\r\n\r\n"
                "GET http://a.test/ HTTP/1.1\r\n\r\n",
       .responses = {kOK},
       .output = kOKRelayed,
       .dests = {"tcp:a.test:80"},
       .heads = {"GET /x?y HTTP/1.1\r\nHost: a.test\r\nUser-Agent: t\r\nAccept: */*\r\n"
                 "Connection: close\r\n\r\n"}},
      {.name = "keep-alive carries the next request, to another host",
       .input = "GET http://a.test/1 HTTP/1.1\r\n" + kKeep +
                "\r\nGET https://b.test/2 HTTP/1.1\r\nProxy-Connection:  Keep-Alive \r\n\r\n",
       .responses = {kOK, kOK},
       .output = kOKRelayed + kOKRelayed,
       .error = "failed to read http request > EOF",
       .dests = {"tcp:a.test:80", "tcp:b.test:443"},
       .heads = {"GET /1 HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n",
                 "GET /2 HTTP/1.1\r\nHost: b.test\r\nConnection: close\r\n\r\n"}},
      {.name = "Connection: keep-alive alone does not keep the connection",
       .input = "GET http://a.test/ HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"
                "GET http://a.test/ HTTP/1.1\r\n\r\n",
       .responses = {kOK, kOK},
       .output = kOKRelayed,
       .dests = {"tcp:a.test:80"}},
      {.name = "a chunked response ends the connection",
       .input =
           "GET http://a.test/ HTTP/1.1\r\n" + kKeep + "\r\nGET http://a.test/ HTTP/1.1\r\n\r\n",
       .responses = {chunked_response, kOK},
       .output = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                 "5\r\nhello\r\n0\r\n\r\n",
       .dests = {"tcp:a.test:80"}},
      {.name = "a response to the end of the stream",
       .input = "GET http://a.test/ HTTP/1.1\r\n" + kKeep + "\r\n",
       .responses = {"HTTP/1.0 200 OK\r\nServer: s\r\n\r\nall of it"},
       .output = "HTTP/1.0 200 OK\r\nServer: s\r\nConnection: close\r\n\r\nall of it",
       .dests = {"tcp:a.test:80"}},
      {.name = "an upstream that ends without answering",
       .input = "GET http://a.test:8080/ HTTP/1.1\r\n" + kKeep + "\r\n",
       .responses = {""},
       .output = std::string(kServiceUnavailable),
       .error = "failed to read response from a.test:8080 > EOF",
       .severity = log::Severity::kWarning,
       .dests = {"tcp:a.test:8080"}},
      {.name = "bodies of known length and chunked, then keep-alive",
       .input = "POST http://a.test/ HTTP/1.1\r\nContent-Length: 5\r\n" + kKeep +
                "\r\n12345POST http://a.test/c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + kKeep +
                "\r\n4\r\nWiki\r\n5;e=1\r\npedia\r\n0\r\n\r\n",
       .responses = {kOK, kOK},
       .output = kOKRelayed + kOKRelayed,
       .error = "EOF",
       .dests = {"tcp:a.test:80", "tcp:a.test:80"},
       .heads =
           {"POST / HTTP/1.1\r\nHost: a.test\r\nContent-Length: 5\r\nConnection: close\r\n\r\n",
            "POST /c HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n"
            "Connection: close\r\n\r\n"},
       .bodies = {"12345", "Wikipedia"}},
      {.name = "the answer to HEAD has no body but keeps its length",
       .input =
           "HEAD http://a.test/ HTTP/1.1\r\n" + kKeep + "\r\nGET http://a.test/ HTTP/1.1\r\n\r\n",
       .responses = {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", kOK},
       .output = "HTTP/1.1 200 OK\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive\r\n"
                 "Keep-Alive: timeout=4\r\nContent-Length: 10\r\n\r\n" +
                 kOKRelayed,
       .dests = {"tcp:a.test:80", "tcp:a.test:80"}},
      {.name = "interim responses go ahead of the final one",
       .input = "GET http://a.test/ HTTP/1.1\r\n\r\n",
       .responses = {"HTTP/1.1 100 Continue\r\n\r\n" + kOK},
       .output = "HTTP/1.1 100 Continue\r\n\r\n" + kOKRelayed,
       .dests = {"tcp:a.test:80"}},
      {.name = "origin form without transparent forwarding",
       .input = "GET /index.html HTTP/1.1\r\nHost: h.test\r\n\r\n",
       .output = std::string(kBadRequest),
       .error = "request without an absolute URL refused",
       .lines = 1,
       .accesses = 1},
      {.name = "origin form with transparent forwarding",
       .transparent = true,
       .input = "GET /index.html HTTP/1.1\r\nHost: h.test\r\n\r\n",
       .responses = {kOK},
       .output = kOKRelayed,
       .dests = {"tcp:h.test:80"},
       .heads = {"GET /index.html HTTP/1.1\r\nHost: h.test\r\nConnection: close\r\n\r\n"}},
      {.name = "a tunnel, with data sent behind the CONNECT",
       .input = "CONNECT e.test:443 HTTP/1.1\r\nHost: e.test:443\r\n\r\nhello",
       .responses = {kEcho},
       .output = std::string(kConnectEstablished) + "hello",
       .dests = {"tcp:e.test:443"}},
      {.name = "a CONNECT authority without port",
       .input = "CONNECT e.test HTTP/1.1\r\n\r\n",
       .responses = {kEcho},
       .output = std::string(kConnectEstablished),
       .dests = {"tcp:e.test:80"}},
      {.name = "no credentials",
       .locked = true,
       .input = "GET http://a.test/ HTTP/1.1\r\n\r\n",
       .output = std::string(kAuthenticationRequired),
       .error = "proxy authentication failed"},
      {.name = "wrong password",
       .locked = true,
       .input = "GET http://a.test/ HTTP/1.1\r\nProxy-Authorization: " + Basic("alice:guess") +
                "\r\n\r\n",
       .output = std::string(kAuthenticationRequired),
       .error = "proxy authentication failed"},
      {.name = "scheme word in lower case",
       .locked = true,
       .input =
           "CONNECT e.test:443 HTTP/1.1\r\nProxy-Authorization: basic YWxpY2U6czNjcmV0\r\n\r\n",
       .output = std::string(kAuthenticationRequired),
       .error = "proxy authentication failed"},
      {.name = "a password with a colon; every kept request needs credentials",
       .locked = true,
       .input = "GET http://a.test/ HTTP/1.1\r\nproxy-authorization: " + Basic("bob:pa:ss") +
                "\r\n" + kKeep + "\r\nGET http://a.test/ HTTP/1.1\r\n" + kKeep + "\r\n",
       .responses = {kOK, kOK},
       .output = kOKRelayed + std::string(kAuthenticationRequired),
       .error = "proxy authentication failed",
       .dests = {"tcp:a.test:80"},
       .heads = {"GET / HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n"}},
      {.name = "a tunnel with credentials",
       .locked = true,
       .input = "CONNECT e.test:443 HTTP/1.1\r\nProxy-Authorization: " + Basic("alice:s3cret") +
                "\r\n\r\nx",
       .responses = {kEcho},
       .output = std::string(kConnectEstablished) + "x",
       .dests = {"tcp:e.test:443"}},
      {.name = "nothing at all", .input = "", .error = "failed to read http request > EOF"},
      {.name = "garbage",
       .input = std::string("\x16\x03\x01\x00\x05hello\r\n\r\n", 14),
       .error = "failed to read http request > norrix/core/proxy/http: malformed request",
       .severity = log::Severity::kWarning},
      {.name = "head cut short",
       .input = "GET http://a.test/ HTTP/1.1\r\nHost: a",
       .error = "failed to read http request > unexpected EOF",
       .severity = log::Severity::kWarning},
      {.name = "a body framed two ways",
       .input = "POST http://a.test/ HTTP/1.1\r\nContent-Length: 4\r\n"
                "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       .error = "failed to read http request",
       .severity = log::Severity::kWarning},
      {.name = "an oversized head",
       .input = "GET http://a.test/ HTTP/1.1\r\nX: " + std::string(3 * kMaxHeadBytes, 'a'),
       .error = "header too large",
       .severity = log::Severity::kWarning},
      {.name = "a port beyond 16 bits",
       .input = "GET http://a.test:65979/ HTTP/1.1\r\n\r\n",
       .error = "malformed proxy host: a.test:65979 > norrix/core/proxy/http: invalid port",
       .severity = log::Severity::kWarning,
       .lines = 1},
      {.name = "an IPv6 host without brackets",
       .input = "CONNECT ::1 HTTP/1.1\r\n\r\n",
       .error = "malformed proxy host: ::1",
       .severity = log::Severity::kWarning,
       .lines = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, made before the session starts, so the line counts below
    // belong to this case alone.
    ScopedCapture capture;
    auto upstream = std::make_shared<Upstream>(c.responses);
    auto [output, err] = Session(NewTestServer(c.locked, c.transparent), upstream, c.input);
    EXPECT_EQ(output, c.output);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.String();
    } else {
      // An unexpected success leaves the whole test here, because the checks after it need an
      // error to look at; later cases are then not run.
      ASSERT_TRUE(err);
      EXPECT_NE(err.String().find(c.error), std::string::npos) << err.String();
      EXPECT_EQ(err.Severity(), c.severity) << err.String();
    }
    // Compares order and number too, so a request dispatched once too often or not at all fails
    // here.
    EXPECT_EQ(upstream->Dests(), c.dests);
    // One request line and one access line for each request served.
    EXPECT_EQ(capture.log->Matching("request to Method [").size(),
              c.lines < 0 ? c.dests.size() : static_cast<size_t>(c.lines));
    EXPECT_EQ(capture.log->Matching(" accepted ").size(),
              c.accesses < 0 ? c.dests.size() : static_cast<size_t>(c.accesses));
    const std::vector<Upstream::Seen> seen = upstream->Requests();
    // Bounded by both lists: a case without expected heads is skipped, and a request that never
    // arrived is reported by the destination check rather than by reading past the end.
    for (size_t i = 0; i < c.heads.size() && i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].head, c.heads[i]);
    }
    for (size_t i = 0; i < c.bodies.size() && i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].body, c.bodies[i]);
    }
    // No line ever shows a password.
    EXPECT_TRUE(capture.log->Matching("s3cret").empty());
    // The encoded form must stay out of the log as well. A five-letter user name and its colon
    // make six bytes, which base64 turns into exactly eight characters, so this prefix finds both
    // header values the table uses for that account, whatever the password.
    EXPECT_TRUE(capture.log->Matching("YWxpY2U6").empty());
  }
}

// The URL carries user information, and both lines must show it without that part while keeping
// host and path.
TEST(HTTPProxyServerTest, LogAndAccessLines) {
  ScopedCapture capture;
  auto upstream = std::make_shared<Upstream>(std::vector<std::string>{kOK});
  auto [output, err] =
      Session(NewTestServer(false), upstream, "GET http://user:pw@a.test/p HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(err) << err.String();
  EXPECT_EQ(capture.log
                ->Matching("request to Method [GET] Host [a.test] with URL "
                           "[http://a.test/p]")
                .size(),
            1u);
  EXPECT_EQ(capture.log->Matching(" accepted http://a.test/p").size(), 1u);
  // The URL's user information reaches no line.
  EXPECT_TRUE(capture.log->Matching("pw@").empty());
}

// The client leaves its side open, so the wait for the rest of the head can end by the handshake
// timeout and not by an end of stream. A client that says nothing more is ordinary, hence Info
// severity, and an unfinished head must not lead to a dispatch.
TEST(HTTPProxyServerTest, SilentClientTimesOutWaitingForARequest) {
  auto policy = std::make_shared<FakePolicy>();
  // Starts from the default session so that the handshake time is the one value that differs.
  // Level 0 is the level of a configuration that sets none.
  policy->levels[0] = features::policy::SessionDefault();
  policy->levels[0].timeouts.handshake = std::chrono::milliseconds(50);
  TcpPair pair;
  auto upstream = std::make_shared<Upstream>(std::vector<std::string>{});
  pair.Send("GET http://a.test/ HTTP/1.1\r\n");  // and never the rest
  Error err = task::testing::Await(
      StartProcess(NewTestServer(false, false, policy), pair.server, upstream));
  // Looks at the innermost cause, because the server wraps the timeout in an error of its own.
  EXPECT_EQ(errors::Cause(err), transport::internet::TimeoutError()) << err.String();
  EXPECT_EQ(err.Severity(), log::Severity::kInfo);
  EXPECT_TRUE(upstream->Dests().empty());
}

TEST(HTTPProxyServerTest, ForwardedRequestEndsWhenIdle) {
  // An upstream that never answers: the idle time (here the inbound's own timeout) ends it.
  ServerConfig config;
  // One second, which takes effect because the user level is left at 0; at another level the
  // policy's own idle time would stand.
  config.set_timeout(1);
  auto server = std::make_shared<Server>(std::make_shared<const ServerConfig>(config),
                                         std::make_shared<FakePolicy>());
  EXPECT_EQ(server->Policy().timeouts.connection_idle, std::chrono::seconds(1));
  TcpPair pair;
  auto upstream = std::make_shared<Upstream>(std::vector<std::string>{kHold});
  auto done = StartProcess(server, pair.server, upstream);
  // The request is complete and the client does not end its side, so with an upstream that keeps
  // silent nothing but the idle timer can finish the session.
  pair.Send("GET http://a.test/ HTTP/1.1\r\n\r\n");
  Error err = task::testing::Await(std::move(done));
  ASSERT_TRUE(err);
  // Searching backwards from position 0 matches at the very start or not at all, so this is a
  // prefix check. The cause behind the prefix is left open.
  EXPECT_EQ(err.String().rfind("norrix/core/proxy/http: connection ends", 0), 0u) << err.String();
}

// The null connection and dispatcher are possible because the network is checked before either of
// them is used; a change that touches them earlier would break this test.
TEST(HTTPProxyServerTest, Networks) {
  auto server = NewTestServer(false);
  EXPECT_EQ(server->Network(), std::vector<net::Network>{net::Network::TCP});
  task::DefaultLoops().Start();
  Error err = task::testing::RunSync(task::DefaultLoops().Next(), [server] {
    return server->Process(session::Context(), net::Network::UDP, nullptr, nullptr);
  });
  EXPECT_EQ(err.String(), "norrix/core/proxy/http: unknown network: UDP");
}

}  // namespace
}  // namespace norrix::proxy::http
