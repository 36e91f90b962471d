/*
 * Opens client streams over shared HTTP/2 connections. Dial checks the TLS settings, gets a
 * session from GetSession and opens a stream on it; GetSession looks in a process-wide cache and
 * calls Connect only when no cached session has room and no other dial is already connecting.
 * cache_mu guards the map, and each entry's mutex guards its sessions and its pending connection.
 * The two locks are taken one after the other, and neither is held across a co_await.
 */
#include <map>
#include <mutex>
#include <vector>

#include "core/common/log/log.h"
#include "core/common/session/session.h"
#include "core/transport/internet/http/http.h"
#include "core/transport/internet/http/session.h"
#include "core/transport/internet/system_dialer.h"
#include "core/transport/internet/tls/config.h"
#include "core/transport/internet/tls/conn.h"

namespace norrix::transport::internet::http {

namespace {

// Counts only connections that passed both the handshake and the ALPN check.
std::atomic<size_t> connections_opened{0};

// A TLS connection being opened for one cache entry; the dials that find it wait for it.
struct Connecting {
  // Closed after result is stored, so waiters read result without taking the entry's lock.
  signal::done::Instance done;
  Result<std::shared_ptr<H2Session>> result;
};

// The connections of one client: a dial takes the first that can open a stream at once; a new one
// is opened only when all are at the server's limit of streams (or none is left).
struct Entry {
  std::mutex mu;
  std::vector<std::shared_ptr<H2Session>> sessions;
  std::shared_ptr<Connecting> connecting;
};

// The clients, one per destination and the settings that shape its connection: dials through
// different TLS or socket settings, or from different source addresses, never share one.
std::mutex cache_mu;
std::map<std::string, std::shared_ptr<Entry>>& Cache() {
  // Never freed, so it stays valid during static destruction. Callers hold cache_mu while they use
  // the map.
  static auto* m = new std::map<std::string, std::shared_ptr<Entry>>();
  return *m;
}

std::string CacheKey(const session::Context& ctx, const net::Destination& dest,
                     const tls::Config& tls_config, const SocketConfig* sockopt) {
  std::string key = dest.String();
  key += '\0';
  key += tls_config.SerializeAsString();
  key += '\0';
  if (sockopt != nullptr) key += sockopt->SerializeAsString();
  key += '\0';
  // Without a gateway this part stays empty, so such dials share an entry if the rest of the key
  // matches.
  if (auto out = session::OutboundFromContext(ctx); out && out->gateway) {
    key += out->gateway.String();
  }
  return key;
}

// tls_config is a reference used after suspensions, so it must outlive this coroutine; Dial keeps
// its settings in scope while it waits.
Awaitable<Result<std::shared_ptr<H2Session>>> Connect(session::Context ctx, net::Destination dest,
                                                      StreamSettings settings,
                                                      const tls::Config& tls_config) {
  auto raw = co_await DialSystem(ctx, dest, settings->socket_settings);
  if (!raw) co_return std::unexpected(raw.error());
  auto conn = tls::Client(
      std::move(*raw),
      tls::GetTLSConfig(tls_config, {tls::WithDestination(dest), tls::WithNextProto({"h2"})}));
  // The handshake ends with the session that asked for it, or after a while.
  session::CancelRegistration cancel = ctx.OnCancel([conn] { conn->Close(); });
  conn->SetDeadline(Clock::now() + std::chrono::seconds(16));
  Error err = co_await conn->Handshake();
  // The connection is about to be shared: left in place, this dial's cancellation or the handshake
  // deadline would end it for the other streams too.
  cancel.Reset();
  conn->SetDeadline(TimePoint{});
  if (err) {
    conn->Close();
    // Cancellation closes the connection, which makes the handshake fail; the context's error then
    // gives the real cause.
    co_return std::unexpected(ctx.Done() ? ctx.Err() : err);
  }
  if (std::string p = conn->NegotiatedProtocol(); p != "h2") {
    conn->Close();
    co_return std::unexpected(newError("server did not agree on HTTP/2 (ALPN \"", p, "\")"));
  }
  ++connections_opened;
  errors::WriteToLog(newError("opened HTTP/2 connection to ", dest.String()),
                     session::IDFromContext(ctx));
  auto session = std::make_shared<H2Session>(std::move(conn), H2Session::Role::kClient);
  session->Start();
  co_return session;
}

Awaitable<Result<std::shared_ptr<H2Session>>> GetSession(session::Context ctx,
                                                         net::Destination dest,
                                                         StreamSettings settings,
                                                         const tls::Config& tls_config) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(cache_mu);
    auto& e = Cache()[CacheKey(ctx, dest, tls_config, settings->socket_settings.get())];
    if (!e) e = std::make_shared<Entry>();
    entry = e;
  }
  std::shared_ptr<Connecting> connecting;
  bool mine = false;
  {
    std::lock_guard lock(entry->mu);
    // Dead sessions leave the cache here, when a later dial uses the same entry.
    std::erase_if(entry->sessions, [](const auto& s) { return !s->Usable(); });
    for (const auto& s : entry->sessions) {
      // Full sessions are passed over but kept, since they can take streams again once some end.
      if (!s->Full()) co_return s;
    }
    if (!entry->connecting) {
      entry->connecting = std::make_shared<Connecting>();
      mine = true;
    }
    connecting = entry->connecting;
  }
  if (mine) {
    auto r = co_await Connect(ctx, dest, settings, tls_config);
    {
      std::lock_guard lock(entry->mu);
      if (r) entry->sessions.push_back(*r);
      // Cleared under the same lock that adds the session, so another dial sees either the pending
      // connection or the finished one. After a failure the next dial can try again.
      entry->connecting.reset();
      connecting->result = r;
    }
    connecting->done.Close();
    co_return r;
  }
  // A failed wait ends this dial only; the one opening the connection goes on.
  if (Error err = co_await connecting->done.Wait({.ctx = &ctx})) co_return std::unexpected(err);
  co_return connecting->result;
}

}  // namespace

namespace internal {
size_t ClientConnectionsOpened() { return connections_opened.load(); }
}  // namespace internal

Awaitable<Result<ConnectionPtr>> Dial(session::Context ctx, net::Destination dest,
                                      StreamSettings settings) {
  const Config* config = &TransportSettingsOf<Config>(settings);
  auto required = RequireTls(settings);
  if (!required) co_return std::unexpected(required.error());
  const tls::Config* tls_config = *required;
  if (log::Enabled(log::Severity::kInfo)) {
    errors::WriteToLog(newError("dialing HTTP/2 to ", dest.String()), session::IDFromContext(ctx));
  }
  auto session = co_await GetSession(ctx, dest, settings, *tls_config);
  if (!session) {
    co_return std::unexpected(
        newError("failed to dial to ", dest.String()).Base(session.error()).AtWarning());
  }
  // Path and host are given per stream and are not part of the cache key, so dials that differ
  // only in these can share a connection.
  co_return co_await (*session)->OpenStream(ctx, dest, GetNormalizedPath(*config),
                                            GetRandomHost(*config));
}

}  // namespace norrix::transport::internet::http
