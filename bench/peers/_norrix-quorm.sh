# norrix Quorm pair: a client norrix (SOCKS 5 inbound on $PROXY_PORT, Quorm outbound) carries each
# session over its own Quorm connection to a server norrix (Quorm inbound on $UPSTREAM_PORT,
# freedom outbound). Both are measured; each runs one event loop per core.
# Set QUORM_SECURITY (AES128_GCM or CHACHA20_POLY1305) before sourcing this file; set QUORM_MUX to
# a concurrency (1 to 1024) to carry the sessions multiplexed, that many on one connection.
# Uses the release build of this checkout (scripts/build.sh release norrix).
source "$(dirname "${BASH_SOURCE[0]}")/_norrix-pb.sh"

PEER_DESC="norrix pair: SOCKS 5 in, Quorm $QUORM_SECURITY between two processes, freedom out"
PEER_PROTO=socks5

peer_start() {
    local id account user sender
    # A fresh user ID each start: nothing secret is kept in this file.
    id=$(cat /proc/sys/kernel/random/uuid)
    account=$(norrix_typed norrix.core.proxy.quorm.Account \
        "id: \"$id\" alter_id: 0 security_settings { type: $QUORM_SECURITY }") || return 1
    user="user { email: \"bench@norrix.invalid\" level: 0 account { $account } }"
    sender=$(norrix_typed norrix.core.app.proxyman.SenderConfig)
    local client_sender="$sender"
    if [ -n "${QUORM_MUX:-}" ]; then
        client_sender=$(norrix_typed norrix.core.app.proxyman.SenderConfig \
            "multiplex_settings { enabled: true concurrency: $QUORM_MUX }") || return 1
    fi

    norrix_config "$PEER_DIR/server.pb" "inbound { tag: \"quorm-in\"
  receiver_settings { $(norrix_receiver "$UPSTREAM_PORT") }
  proxy_settings { $(norrix_typed norrix.core.proxy.quorm.inbound.Config "$user") } }
outbound { tag: \"direct\" sender_settings { $sender }
  proxy_settings { $(norrix_typed norrix.core.proxy.freedom.Config) } }" || return 1

    norrix_config "$PEER_DIR/client.pb" "inbound { tag: \"socks-in\"
  receiver_settings { $(norrix_receiver "$PROXY_PORT") }
  proxy_settings { $(norrix_typed norrix.core.proxy.socks.ServerConfig 'auth_type: NO_AUTH') } }
outbound { tag: \"quorm-out\" sender_settings { $client_sender }
  proxy_settings { $(norrix_typed norrix.core.proxy.quorm.outbound.Config \
        "Receiver { address { ip: \"\\177\\000\\000\\001\" } port: $UPSTREAM_PORT $user }") } }" ||
        return 1

    spawn norrix-server "$NORRIX_BIN" -config "$PEER_DIR/server.pb" -format protobuf
    spawn norrix-client "$NORRIX_BIN" -config "$PEER_DIR/client.pb" -format protobuf
}
