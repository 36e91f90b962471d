# norrix Quorm pair: a client norrix (SOCKS 5 inbound on $PROXY_PORT, Quorm outbound) carries each
# session over its own Quorm connection to a server norrix (Quorm inbound on $UPSTREAM_PORT,
# freedom outbound). Both are measured; each runs an Asio I/O thread per core.
# Set QUORM_SECURITY (AES128_GCM or CHACHA20_POLY1305) before sourcing this file.
# Uses the release build of this checkout (scripts/build.sh release norrix). The configurations
# are protobuf norrix.core.Config messages encoded with protoc from text format at every start;
# typed messages carry their encoded form as an escaped byte string.
# run.sh sources every adapter into one shell, so the binary is set here on each load, never
# taken over from an adapter loaded before.
NORRIX_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
NORRIX_BIN=$NORRIX_REPO/build/release/bin/norrix

PEER_DESC="norrix pair: SOCKS 5 in, Quorm $QUORM_SECURITY between two processes, freedom out"
PEER_PROTO=socks5
PEER_BINARIES="protoc $NORRIX_BIN"
PEER_READY_TIMEOUT=10

peer_version() { "$NORRIX_BIN" -version 2>&1 | head -1; }

# The messages the configurations name, with their imports under the repository root.
NORRIX_QUORM_PROTOS=(core/config.proto core/app/dispatcher/config.proto
    core/app/proxyman/config.proto core/app/log/config.proto core/proxy/freedom/config.proto
    core/proxy/socks/config.proto core/proxy/quorm/account.proto
    core/proxy/quorm/inbound/config.proto core/proxy/quorm/outbound/config.proto)

# quorm_pb TYPE: the binary form of the text-format message on stdin.
quorm_pb() {
    (cd "$NORRIX_REPO" && protoc --encode="$1" -I. "${NORRIX_QUORM_PROTOS[@]}")
}

# quorm_typed TYPE [TEXT]: the fields of a TypedMessage that carries the message.
quorm_typed() {
    local bytes
    bytes=$(printf '%s' "${2:-}" | quorm_pb "$1" | od -An -v -to1 | tr -s ' \n' ' ' |
        sed 's/^ //; s/ $//; s/\([0-7]\{3\}\)/\\\1/g; s/ //g') || return 1
    printf 'type: "%s" value: "%s"' "$1" "$bytes"
}

# quorm_config FILE HANDLERS: a whole configuration (errors to the console, no access log, the
# dispatcher and both handler managers) with the given handlers, encoded into FILE.
quorm_config() {
    local conf
    conf="app { $(quorm_typed norrix.core.app.log.Config \
        'error_log_type: Console error_log_level: Warning access_log_type: None') }
app { $(quorm_typed norrix.core.app.dispatcher.Config) }
app { $(quorm_typed norrix.core.app.proxyman.InboundConfig) }
app { $(quorm_typed norrix.core.app.proxyman.OutboundConfig) }
$2"
    printf '%s\n' "$conf" >"$1.txtpb"
    printf '%s\n' "$conf" | quorm_pb norrix.core.Config >"$1" || return 1
}

# quorm_receiver PORT: a ReceiverConfig listening on 127.0.0.1:PORT (an IPOrDomain of 4 bytes).
quorm_receiver() {
    quorm_typed norrix.core.app.proxyman.ReceiverConfig \
        "port_range { From: $1 To: $1 } listen { ip: \"\\177\\000\\000\\001\" }"
}

peer_start() {
    local id account user sender
    # A fresh user ID each start: nothing secret is kept in this file.
    id=$(cat /proc/sys/kernel/random/uuid)
    account=$(quorm_typed norrix.core.proxy.quorm.Account \
        "id: \"$id\" alter_id: 0 security_settings { type: $QUORM_SECURITY }") || return 1
    user="user { email: \"bench@norrix.invalid\" level: 0 account { $account } }"
    sender=$(quorm_typed norrix.core.app.proxyman.SenderConfig)

    quorm_config "$PEER_DIR/server.pb" "inbound { tag: \"quorm-in\"
  receiver_settings { $(quorm_receiver "$UPSTREAM_PORT") }
  proxy_settings { $(quorm_typed norrix.core.proxy.quorm.inbound.Config "$user") } }
outbound { tag: \"direct\" sender_settings { $sender }
  proxy_settings { $(quorm_typed norrix.core.proxy.freedom.Config) } }" || return 1

    quorm_config "$PEER_DIR/client.pb" "inbound { tag: \"socks-in\"
  receiver_settings { $(quorm_receiver "$PROXY_PORT") }
  proxy_settings { $(quorm_typed norrix.core.proxy.socks.ServerConfig 'auth_type: NO_AUTH') } }
outbound { tag: \"quorm-out\" sender_settings { $sender }
  proxy_settings { $(quorm_typed norrix.core.proxy.quorm.outbound.Config \
        "Receiver { address { ip: \"\\177\\000\\000\\001\" } port: $UPSTREAM_PORT $user }") } }" ||
        return 1

    spawn norrix-server "$NORRIX_BIN" -config "$PEER_DIR/server.pb" -format protobuf
    spawn norrix-client "$NORRIX_BIN" -config "$PEER_DIR/client.pb" -format protobuf
}
