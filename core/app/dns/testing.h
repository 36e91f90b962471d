#pragma once
// Test helpers for the DNS app: hex text, answers built by hand, and a routing dispatcher whose
// UDP sessions reach a scripted name server. For tests only.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/app/dns/dnsmsg.h"
#include "core/common/buf/multi_buffer.h"
#include "core/common/task/loops.h"
#include "core/features/routing/dispatcher.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::app::dns::testing {

inline std::string Hex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    out.push_back(digits[x >> 4]);
    out.push_back(digits[x & 15]);
  }
  return out;
}

// Hex text as bytes; blanks between the digits are skipped.
inline std::vector<uint8_t> Unhex(std::string hex) {
  std::erase(hex, ' ');
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A response to one question; answers name the question through a pointer.
class ResponseBuilder {
 public:
  ResponseBuilder(uint16_t id, const std::string& fqdn, uint16_t qtype) {
    Put16(id);
    Put16(0x8180);  // QR, RD, RA
    Put16(1);
    Put16(0);  // ANCOUNT, set by Bytes()
    Put16(0);
    Put16(0);
    size_t start = 0;
    for (size_t i = 0; i <= fqdn.size(); ++i) {
      if (i == fqdn.size() || fqdn[i] == '.') {
        if (i > start) {
          msg_.push_back(static_cast<uint8_t>(i - start));
          msg_.insert(msg_.end(), fqdn.begin() + static_cast<ptrdiff_t>(start),
                      fqdn.begin() + static_cast<ptrdiff_t>(i));
        }
        start = i + 1;
      }
    }
    msg_.push_back(0);
    Put16(qtype);
    Put16(kClassIN);
  }
  ResponseBuilder& Answer(uint16_t type, uint32_t ttl, std::vector<uint8_t> data) {
    msg_.insert(msg_.end(), {0xc0, 0x0c});
    Put16(type);
    Put16(kClassIN);
    Put16(static_cast<uint16_t>(ttl >> 16));
    Put16(static_cast<uint16_t>(ttl));
    Put16(static_cast<uint16_t>(data.size()));
    msg_.insert(msg_.end(), data.begin(), data.end());
    ++count_;
    return *this;
  }
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> out = msg_;
    out[6] = static_cast<uint8_t>(count_ >> 8);
    out[7] = static_cast<uint8_t>(count_);
    return out;
  }

 private:
  void Put16(uint16_t v) {
    msg_.push_back(static_cast<uint8_t>(v >> 8));
    msg_.push_back(static_cast<uint8_t>(v));
  }
  std::vector<uint8_t> msg_;
  uint16_t count_ = 0;
};

// The question of a query the peer received.
struct Query {
  net::Destination server;
  uint16_t id = 0;
  std::string name;
  uint16_t qtype = 0;
  std::vector<uint8_t> bytes;
};

// A routing dispatcher whose sessions end at a scripted name server: `answer` turns each query
// into the datagrams sent back (none: silence).
class FakeDNSPeer final : public features::routing::Dispatcher,
                          public std::enable_shared_from_this<FakeDNSPeer> {
 public:
  using AnswerFn = std::function<std::vector<std::vector<uint8_t>>(const Query&)>;
  // The peer's tasks run on `ex`.
  FakeDNSPeer(Executor ex, AnswerFn answer) : ex_(std::move(ex)), answer_(std::move(answer)) {}

  Result<transport::Link> Dispatch(session::Context, const net::Destination& dest) override {
    auto [up_r, up_w] = transport::pipe::New();
    auto [down_r, down_w] = transport::pipe::New();
    {
      std::lock_guard lock(mu_);
      pipes_.push_back(up_w);
      pipes_.push_back(down_w);
    }
    asio::co_spawn(
        ex_,
        [self = shared_from_this(), dest, up_r, down_w]() -> Awaitable<void> {
          co_await self->Serve(dest, up_r, down_w);
        },
        asio::detached);
    return transport::Link{down_r, up_w};
  }
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  features::TypeKey Type() const override { return features::routing::DispatcherType(); }

  std::vector<Query> Queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }

  // Ends every session's streams both ways, so that no task is left waiting on them.
  void CloseAll() {
    std::lock_guard lock(mu_);
    for (const auto& w : pipes_) w->Close();
    pipes_.clear();
  }

 private:
  Awaitable<void> Serve(net::Destination dest, std::shared_ptr<transport::pipe::Reader> up,
                        std::shared_ptr<transport::pipe::Writer> down) {
    while (true) {
      auto mb = co_await up->ReadMultiBuffer();
      if (!mb) break;
      for (const buf::Buffer& b : *mb) {
        Query q;
        q.server = dest;
        q.bytes.assign(b.Bytes().begin(), b.Bytes().end());
        auto parsed = ParseResponse(q.bytes);  // a query reads like a message without answers
        if (parsed && !parsed->questions.empty()) {
          q.id = parsed->header.id;
          q.name = parsed->questions[0].name;
          q.qtype = parsed->questions[0].type;
        }
        {
          std::lock_guard lock(mu_);
          queries_.push_back(q);
        }
        for (const auto& reply : answer_(q)) {
          buf::Buffer out = buf::New();
          out.Write(reply);
          if (co_await down->WriteMultiBuffer(buf::MultiBuffer(std::move(out)))) co_return;
        }
      }
    }
  }

  Executor ex_;
  AnswerFn answer_;
  std::mutex mu_;
  std::vector<Query> queries_;
  std::vector<std::shared_ptr<transport::pipe::Writer>> pipes_;
};

// The event loops and the fake peer of one test. Stop ends the peer's sessions, so that no task is
// left waiting on them, and then the loops. The peer runs on one loop, the lookups on the other.
class PeerPool {
 public:
  PeerPool() { loops.Start(); }
  ~PeerPool() { Stop(); }
  // A new peer in place of the last one (whose sessions are ended).
  std::shared_ptr<FakeDNSPeer> NewPeer(FakeDNSPeer::AnswerFn answer) {
    if (peer) peer->CloseAll();
    peer = std::make_shared<FakeDNSPeer>(loops.at(0).executor(), std::move(answer));
    return peer;
  }
  void Stop() {
    if (peer) peer->CloseAll();
    loops.Stop();
  }
  // Where the code under test runs.
  Executor executor() { return loops.at(1).executor(); }

  task::Loops loops{2};
  std::shared_ptr<FakeDNSPeer> peer;
};

}  // namespace norrix::app::dns::testing
