# norrix Shadowsocks pair: a client norrix (SOCKS 5 inbound on $PROXY_PORT, Shadowsocks outbound)
# carries each session over its own Shadowsocks connection to a server norrix (Shadowsocks inbound
# on $UPSTREAM_PORT, freedom outbound). Both are measured; each runs an Asio I/O thread per core.
# Set SS_CIPHER (AES_128_GCM or CHACHA20_POLY1305) before sourcing this file.
# Uses the release build of this checkout (scripts/build.sh release norrix).
source "$(dirname "${BASH_SOURCE[0]}")/_norrix-pb.sh"
NORRIX_PROTOS+=(core/proxy/shadowsocks/config.proto)

PEER_DESC="norrix pair: SOCKS 5 in, Shadowsocks $SS_CIPHER between two processes, freedom out"
PEER_PROTO=socks5

peer_start() {
    local password account user sender
    # A fresh password each start: nothing secret is kept in this file.
    password=$(cat /proc/sys/kernel/random/uuid)
    account=$(norrix_typed norrix.core.proxy.shadowsocks.Account \
        "password: \"$password\" cipher_type: $SS_CIPHER ota: Disabled") || return 1
    user="user { level: 0 account { $account } }"
    sender=$(norrix_typed norrix.core.app.proxyman.SenderConfig)

    norrix_config "$PEER_DIR/server.pb" "inbound { tag: \"ss-in\"
  receiver_settings { $(norrix_receiver "$UPSTREAM_PORT") }
  proxy_settings { $(norrix_typed norrix.core.proxy.shadowsocks.ServerConfig "$user") } }
outbound { tag: \"direct\" sender_settings { $sender }
  proxy_settings { $(norrix_typed norrix.core.proxy.freedom.Config) } }" || return 1

    norrix_config "$PEER_DIR/client.pb" "inbound { tag: \"socks-in\"
  receiver_settings { $(norrix_receiver "$PROXY_PORT") }
  proxy_settings { $(norrix_typed norrix.core.proxy.socks.ServerConfig 'auth_type: NO_AUTH') } }
outbound { tag: \"ss-out\" sender_settings { $sender }
  proxy_settings { $(norrix_typed norrix.core.proxy.shadowsocks.ClientConfig \
        "server { address { ip: \"\\177\\000\\000\\001\" } port: $UPSTREAM_PORT $user }") } }" ||
        return 1

    spawn norrix-server "$NORRIX_BIN" -config "$PEER_DIR/server.pb" -format protobuf
    spawn norrix-client "$NORRIX_BIN" -config "$PEER_DIR/client.pb" -format protobuf
}
