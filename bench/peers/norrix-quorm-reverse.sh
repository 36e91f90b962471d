# norrix reverse proxy over the Quorm pair (AES-128-GCM): the portal norrix takes SOCKS 5 clients on
# $PROXY_PORT and bridge connections on its Quorm inbound ($UPSTREAM_PORT); the bridge norrix
# listens on nothing, dials the portal through its Quorm outbound and sends the sessions the portal
# opens on that connection out through freedom. Beside norrix-quorm-aes-128-gcm.sh (the same two
# processes, one Quorm connection per session) it shows what the reverse tunnel costs: sessions are
# multiplexed on the bridge's connections (a new one for every 16 sessions open on average).
# Uses the release build of this checkout (scripts/build.sh release norrix).
source "$(dirname "${BASH_SOURCE[0]}")/_norrix-pb.sh"

PEER_DESC="norrix reverse: SOCKS 5 into the portal, bridge dials it over Quorm AES128_GCM, freedom out"
PEER_PROTO=socks5

peer_start() {
    local id account user domain=tunnel.bench.invalid
    # A fresh user ID each start: nothing secret is kept in this file.
    id=$(cat /proc/sys/kernel/random/uuid)
    account=$(norrix_typed norrix.core.proxy.quorm.Account \
        "id: \"$id\" alter_id: 0 security_settings { type: AES128_GCM }") || return 1
    user="user { email: \"bench@norrix.invalid\" level: 0 account { $account } }"
    local sender
    sender=$(norrix_typed norrix.core.app.proxyman.SenderConfig) || return 1

    norrix_config "$PEER_DIR/portal.pb" "inbound { tag: \"socks-in\"
  receiver_settings { $(norrix_receiver "$PROXY_PORT") }
  proxy_settings { $(norrix_typed norrix.core.proxy.socks.ServerConfig 'auth_type: NO_AUTH') } }
inbound { tag: \"tunnel-in\"
  receiver_settings { $(norrix_receiver "$UPSTREAM_PORT") }
  proxy_settings { $(norrix_typed norrix.core.proxy.quorm.inbound.Config "$user") } }
outbound { tag: \"block\" sender_settings { $sender }
  proxy_settings { $(norrix_typed norrix.core.proxy.blackhole.Config) } }
app { $(norrix_typed norrix.core.app.router.Config \
        "rule { tag: \"portal\" domain { type: Full value: \"$domain\" } inbound_tag: \"tunnel-in\" }
         rule { tag: \"portal\" inbound_tag: \"socks-in\" }") }
app { $(norrix_typed norrix.core.app.reverse.Config \
        "portal_config { tag: \"portal\" domain: \"$domain\" }") }" || return 1

    norrix_config "$PEER_DIR/bridge.pb" "outbound { tag: \"direct\" sender_settings { $sender }
  proxy_settings { $(norrix_typed norrix.core.proxy.freedom.Config) } }
outbound { tag: \"to-portal\" sender_settings { $sender }
  proxy_settings { $(norrix_typed norrix.core.proxy.quorm.outbound.Config \
        "Receiver { address { ip: \"\\177\\000\\000\\001\" } port: $UPSTREAM_PORT $user }") } }
app { $(norrix_typed norrix.core.app.router.Config \
        "rule { tag: \"to-portal\" domain { type: Full value: \"$domain\" } }
         rule { tag: \"direct\" inbound_tag: \"bridge\" }") }
app { $(norrix_typed norrix.core.app.reverse.Config \
        "bridge_config { tag: \"bridge\" domain: \"$domain\" }") }" || return 1

    spawn norrix-portal "$NORRIX_BIN" -config "$PEER_DIR/portal.pb" -format protobuf
    spawn norrix-bridge "$NORRIX_BIN" -config "$PEER_DIR/bridge.pb" -format protobuf
}
