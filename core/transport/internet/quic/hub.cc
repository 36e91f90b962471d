#include <ngtcp2/ngtcp2_crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <map>
#include <string>

#include "core/common/common.h"
#include "core/common/protocol/tls/cert/cert.h"
#include "core/common/session/session.h"
#include "core/transport/internet/quic/conn.h"
#include "core/transport/internet/quic/quic.h"
#include "core/transport/internet/system_listener.h"
#include "core/transport/internet/tls/config.h"

namespace norrix::transport::internet::quic {

namespace {

// Handshakes under way at once on one listener; first packets beyond them are dropped, so a flood
// of Initial packets costs bounded memory (each handshake ends within the handshake timeout).
constexpr size_t kMaxHandshakes = 128;
// Stateless resets one listener sends per second at most.
constexpr int kResetsPerSecond = 64;

std::string CidKey(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

class QuicListener final : public Listener,
                           public ConnOwner,
                           public std::enable_shared_from_this<QuicListener> {
 public:
  QuicListener(std::shared_ptr<Endpoint> ep, std::shared_ptr<const ServerCredentials> cred,
               ConnHandler handler, const Config& config)
      : ep_(std::move(ep)), cred_(std::move(cred)), handler_(std::move(handler)) {
    // A restarted listener with the same settings derives the same tokens, so it can tell the
    // clients of its previous run that their connections are gone.
    std::array<uint8_t, 32> digest = KeyDigest(config.key());
    std::string input(digest.begin(), digest.end());
    input += "stateless reset";
    SHA256(reinterpret_cast<const uint8_t*>(input.data()), input.size(), reset_secret_.data());
    addr_ = net::DestinationFromAddr(ep_->local());
  }

  void Start() {
    ep_->Start([weak = weak_from_this()](std::span<uint8_t> packets, const UdpEndpoint& from) {
      if (auto self = weak.lock()) self->OnPackets(packets, from);
    });
  }

  net::Destination Addr() const override { return addr_; }

  Error Close() override {
    asio::post(ep_->executor(), [self = shared_from_this()] {
      if (self->closed_) return;
      self->closed_ = true;
      std::map<std::string, std::shared_ptr<QuicConn>> conns;
      conns.swap(self->conns_);
      for (auto& [key, conn] : conns) conn->Close();
      // Behind the connections' closes, which still use the socket.
      asio::post(self->ep_->executor(), [ep = self->ep_] { ep->Close(); });
    });
    return {};
  }

  void AddCid(const ngtcp2_cid& cid, const std::shared_ptr<QuicConn>& conn) override {
    if (!closed_) conns_[CidKey(cid.data, cid.datalen)] = conn;
  }
  void RemoveCid(const ngtcp2_cid& cid) override { conns_.erase(CidKey(cid.data, cid.datalen)); }
  void HandshakeEnded() override {
    if (handshaking_ > 0) --handshaking_;
  }
  void ConnEnded(const std::shared_ptr<QuicConn>& conn) override {
    std::erase_if(conns_, [&conn](const auto& kv) { return kv.second == conn; });
  }
  void ResetToken(uint8_t* token, const ngtcp2_cid& cid) override {
    if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(),
                                                     reset_secret_.size(), &cid) != 0) {
      RAND_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    }
  }

 private:
  void OnPackets(std::span<uint8_t> packets, const UdpEndpoint& from) {
    if (closed_) return;
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, packets.data(), packets.size(), kCidLen) != 0) {
      ++GetStats().dropped_datagrams;
      return;
    }
    auto it = conns_.find(CidKey(vc.dcid, vc.dcidlen));
    if (it != conns_.end()) {
      std::shared_ptr<QuicConn> conn = it->second;
      conn->Receive(packets, from);
      return;
    }
    if ((packets[0] & 0x80) == 0) {
      SendStatelessReset(vc.dcid, vc.dcidlen, packets.size(), from);
      return;
    }
    if (handshaking_ >= kMaxHandshakes) {
      ++GetStats().refused_handshakes;
      return;
    }
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, packets.data(), packets.size()) != 0) {
      ++GetStats().dropped_datagrams;
      return;
    }
    auto conn = QuicConn::Server(ep_, from, hd, cred_, weak_from_this(), handler_);
    if (!conn) {
      errors::WriteToLog(newError("failed to accept QUIC connection").Base(conn.error()).AtInfo());
      return;
    }
    ++handshaking_;
    (*conn)->Receive(packets, from);
    // A first packet that does not open (forged, or for keys this side cannot derive) ends its
    // connection at once: a dropped datagram.
    if (!(*conn)->Usable()) ++GetStats().dropped_datagrams;
  }

  // Tells the sender of a packet for a connection this listener does not know that it is gone.
  // The reset is shorter than what caused it, so two endpoints never answer each other forever.
  void SendStatelessReset(const uint8_t* dcid, size_t dcidlen, size_t len, const UdpEndpoint& to) {
    constexpr size_t kMinReset = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + 16;
    if (len <= kMinReset) return;
    const auto second = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    if (second != reset_second_) {
      reset_second_ = second;
      resets_ = 0;
    }
    if (++resets_ > kResetsPerSecond) return;
    ngtcp2_cid cid;
    ngtcp2_cid_init(&cid, dcid, dcidlen);
    uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
    ResetToken(token, cid);
    const size_t size = std::min<size_t>(len - 1, 64);
    uint8_t random[64];
    const size_t randlen = size - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
    RAND_bytes(random, static_cast<int>(randlen));
    auto out = std::make_shared<std::array<uint8_t, kDatagramBuffer>>();
    ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(out->data() + ep_->codec().Prefix(), size,
                                                      token, random, randlen);
    if (n <= 0) return;
    ++GetStats().stateless_resets;
    asio::co_spawn(
        ep_->executor(),
        [ep = ep_, out, n, to]() -> Awaitable<void> {
          co_await ep->Send(*out, static_cast<size_t>(n), to);
        },
        asio::detached);
  }

  std::shared_ptr<Endpoint> ep_;
  std::shared_ptr<const ServerCredentials> cred_;
  ConnHandler handler_;
  std::array<uint8_t, 32> reset_secret_{};
  net::Destination addr_;
  // Everything below belongs to the endpoint's loop.
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<QuicConn>> conns_;
  size_t handshaking_ = 0;
  int64_t reset_second_ = 0;
  int resets_ = 0;
};

}  // namespace

Result<ListenerPtr> Listen(session::Context ctx, net::Address address, net::Port port,
                           StreamSettings settings, ConnHandler handler) {
  if (net::IsDomain(address.Family())) {
    return std::unexpected(newError("domain address is not allows for listening quic").AtInfo());
  }
  auto security = tls::SecurityOf(settings, newError);
  if (!security) return std::unexpected(security.error());
  tls::TlsConfigPtr tls_config;
  if (*security != nullptr) {
    tls_config = tls::GetTLSConfig(**security);
  } else {
    // Without TLS settings the listener presents a certificate of its own, made for this run.
    // It is kept out of the process's root pool: no client of this process trusts it for that.
    namespace cert = protocol::tls::cert;
    cert::PemPair pem =
        cert::ToPEM(cert::MustGenerate(nullptr, {cert::DNSNames({std::string(kPlaceholderName)}),
                                                 cert::CommonName(std::string(kPlaceholderName))}));
    auto pair = tls::KeyPairFromPEM(pem.certificate, pem.private_key);
    if (!pair) return std::unexpected(pair.error());
    tls_config = std::make_shared<tls::TlsConfig>();
    tls_config->SetCertificates({*pair});
    tls_config->next_protos = {"http/1.1"};
  }
  const Config& config = TransportSettingsOf<Config>(settings);
  // The datagram settings are checked before any socket exists, so a bad one leaves none open.
  auto codec = PacketCodec::New(config);
  if (!codec) return std::unexpected(codec.error());
  auto cred = NewServerCredentials(tls_config);
  if (!cred) return std::unexpected(cred.error());
  auto socket = ListenSystemPacket(ctx, address, port, SocketSettingsOf(settings));
  if (!socket) return std::unexpected(socket.error());
  auto ep = std::make_shared<Endpoint>(std::move(*socket), std::move(*codec));
  auto listener = std::make_shared<QuicListener>(ep, std::move(*cred), std::move(handler), config);
  listener->Start();
  errors::WriteToLog(newError("listening QUIC on ", listener->Addr().NetAddr()),
                     session::IDFromContext(ctx));
  return listener;
}

}  // namespace norrix::transport::internet::quic
