/*
 * Creates and runs the inbound handler that has workers on each port of a configured range. New
 * checks the receiver, creates the proxy from its configuration, and builds one worker per port
 * and network, all of them around the same proxy, dispatcher, stream settings and pair of
 * counters. The helpers in internal work out the parts that come from the receiver and the
 * instance. New does not start the workers; Start and Close go through them later.
 */
#include <utility>

#include "core/app/proxyman/inbound/dispatcher.h"
#include "core/app/proxyman/inbound/inbound.h"
#include "core/app/proxyman/inbound/internal.h"
#include "core/common/dice/dice.h"
#include "core/common/registry.h"
#include "core/features/policy/policy.h"
#include "core/instance.h"

namespace norrix::app::proxyman::inbound {

namespace internal {

// Either counter may come back null on its own: when its switch is off, when a manager is absent,
// or when registering it fails. None of these is an error for the handler.
Counters InboundCounters(const core::Instance& instance, const std::string& tag) {
  Counters c;
  // With empty tags, all untagged inbounds would share one counter name,
  // "inbound>>>>>>traffic>>>uplink".
  if (tag.empty()) return c;
  auto policy = instance.GetFeature<features::policy::Manager>();
  auto stats = instance.GetFeature<features::stats::Manager>();
  if (!policy || !stats) return c;
  const features::policy::System sys = policy->ForSystem();
  if (sys.stats.inbound_uplink) {
    auto counter = GetOrRegisterCounter(*stats, "inbound>>>" + tag + ">>>traffic>>>uplink");
    if (counter) c.uplink = *counter;
  }
  if (sys.stats.inbound_downlink) {
    auto counter = GetOrRegisterCounter(*stats, "inbound>>>" + tag + ">>>traffic>>>downlink");
    if (counter) c.downlink = *counter;
  }
  return c;
}

net::Address ListenAddress(const ReceiverConfig& receiver) {
  if (receiver.has_listen()) {
    // An address that converts to an unset one is treated like an absent one and falls through to
    // any address.
    if (net::Address a = net::AsAddress(receiver.listen())) return a;
  }
  return net::AnyIP();
}

Result<transport::internet::StreamSettings> ReceiverStreamSettings(const ReceiverConfig& receiver) {
  auto made = transport::internet::ToMemoryStreamConfig(
      receiver.has_stream_settings() ? &receiver.stream_settings() : nullptr);
  if (!made) return std::unexpected(made.error());
  if (!receiver.receive_original_destination()) return *made;
  // The settings are copied before the change, and so is the socket part below, so that other
  // holders of the same objects do not see it.
  auto settings = std::make_shared<transport::internet::MemoryStreamConfig>(**made);
  auto sockopt =
      settings->socket_settings
          ? std::make_shared<transport::internet::SocketConfig>(*settings->socket_settings)
          : std::make_shared<transport::internet::SocketConfig>();
  // Redirect is filled in only where the mode is Off; another mode set in the configuration stays.
  if (sockopt->tproxy() == transport::internet::SocketConfig::Off) {
    sockopt->set_tproxy(transport::internet::SocketConfig::Redirect);
  }
  sockopt->set_receive_original_dest_address(true);
  settings->socket_settings = std::move(sockopt);
  return settings;
}

Error CheckReceiver(const ReceiverConfig& receiver) {
  // Without a range there is nothing to listen on; a range of port 0 asks for any free port.
  if (!receiver.has_port_range()) return newError("port range not specified").AtError();
  return {};
}

}  // namespace internal

Result<std::shared_ptr<AlwaysOnInboundHandler>> AlwaysOnInboundHandler::New(
    const session::Context& ctx, std::string tag, const ReceiverConfig& receiver,
    const google::protobuf::Message& proxy_config) {
  if (Error err = internal::CheckReceiver(receiver)) return std::unexpected(err);
  auto obj = common::CreateObject(ctx, proxy_config);
  if (!obj) return std::unexpected(obj.error());
  auto proxy = std::dynamic_pointer_cast<proxy::Inbound>(*obj);
  if (!proxy) return std::unexpected(newError("not an inbound proxy."));

  std::shared_ptr<AlwaysOnInboundHandler> h(new AlwaysOnInboundHandler());
  h->tag_ = std::move(tag);
  h->proxy_ = proxy;
  h->mux_ = NewHandlerDispatcher(ctx);
  // Looked up once, here: a policy or stats manager that joins the instance later has no effect on
  // this handler.
  const internal::Counters counters =
      internal::InboundCounters(*core::MustFromContext(ctx), h->tag_);
  const std::vector<net::Network> networks = proxy->Network();
  const bool tcp = net::HasNetwork(networks, net::Network::TCP);
  const bool udp = net::HasNetwork(networks, net::Network::UDP);
  const net::Address address = internal::ListenAddress(receiver);
  auto stream = internal::ReceiverStreamSettings(receiver);
  if (!stream) {
    return std::unexpected(
        newError("failed to parse stream config").AtWarning().Base(stream.error()));
  }
  auto sniffing = GetEffectiveSniffingSettings(receiver);

  const uint32_t from = net::FromPort(receiver.port_range()).Value();
  const uint32_t to = net::ToPort(receiver.port_range()).Value();
  // The loop variable is 32 bits wide so that a range up to 65535 can end: a 16-bit one would wrap
  // to 0. Ports 40000 to 40002 with both TCP and UDP give six workers; a range whose start lies
  // above its end gives none.
  for (uint32_t p = from; p <= to; ++p) {
    WorkerSettings s;
    s.tag = h->tag_;
    s.address = address;
    s.port = net::Port(static_cast<uint16_t>(p));
    s.proxy = proxy;
    s.stream = *stream;
    s.dispatcher = h->mux_;
    s.uplink_counter = counters.uplink;
    s.downlink_counter = counters.downlink;
    if (tcp) {
      errors::WriteToLog(
          newError("creating stream worker on ", address.String(), ":", s.port.String()).AtDebug());
      h->workers_.push_back(
          std::make_shared<TcpWorker>(s, receiver.receive_original_destination(), sniffing));
    }
    if (udp) h->workers_.push_back(std::make_shared<UdpWorker>(s));
  }
  return h;
}

Error AlwaysOnInboundHandler::Start() {
  // Workers started before a failure are not closed here; Close covers them, as it goes through
  // the whole list.
  for (const auto& w : workers_) {
    if (Error err = w->Start()) return err;
  }
  return {};
}

Error AlwaysOnInboundHandler::Close() {
  std::vector<Error> errs;
  // One failure does not keep the remaining workers from being closed; the errors are collected
  // and joined.
  for (const auto& w : workers_) {
    if (Error err = w->Close()) errs.push_back(err);
  }
  return JoinErrors("failed to close all resources", errs);
}

features::inbound::RandomInboundProxy AlwaysOnInboundHandler::GetRandomInboundProxy() {
  // An empty list has to return early, as there is no index to draw.
  if (workers_.empty()) return {};
  const auto& w = workers_[dice::Roll(static_cast<int>(workers_.size()))];
  return {w->Proxy(), w->Port(), 9999};
}

}  // namespace norrix::app::proxyman::inbound
