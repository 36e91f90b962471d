# Shared by the norrix adapters: their configurations are protobuf norrix.core.Config messages
# encoded with protoc from text format at every start; typed messages carry their encoded form as
# an escaped byte string. Defines NORRIX_REPO and the helpers below.
NORRIX_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# The release build of this checkout, or the binary NORRIX_BENCH_BIN names (to measure an older
# build against a newer one). run.sh sources every adapter into one shell, so the binary is set
# here on each load, never taken over from an adapter loaded before.
NORRIX_BIN=${NORRIX_BENCH_BIN:-$NORRIX_REPO/build/release/bin/norrix}

# What every norrix adapter shares in the harness's terms (each adapter sets PEER_DESC and
# PEER_PROTO and starts its configuration in peer_start).
PEER_BINARIES="protoc $NORRIX_BIN"
PEER_READY_TIMEOUT=10
peer_version() { "$NORRIX_BIN" -version 2>&1 | head -1; }

# The messages the configurations name, with their imports under the repository root.
NORRIX_PROTOS=(core/config.proto core/app/dispatcher/config.proto core/app/proxyman/config.proto
    core/app/log/config.proto core/app/router/config.proto core/app/reverse/config.proto
    core/proxy/blackhole/config.proto core/proxy/freedom/config.proto core/proxy/socks/config.proto core/proxy/dokodemo/config.proto core/proxy/http/config.proto
    core/proxy/quorm/account.proto core/proxy/quorm/inbound/config.proto
    core/proxy/quorm/outbound/config.proto core/transport/internet/tls/config.proto
    core/transport/internet/quic/config.proto core/transport/internet/websocket/config.proto
    core/transport/internet/http/config.proto)

# norrix_pb TYPE: the binary form of the text-format message on stdin.
norrix_pb() {
    (cd "$NORRIX_REPO" && protoc --encode="$1" -I. "${NORRIX_PROTOS[@]}")
}

# norrix_typed TYPE [TEXT]: the fields of a TypedMessage that carries the message.
norrix_typed() {
    local bytes
    bytes=$(printf '%s' "${2:-}" | norrix_pb "$1" | od -An -v -to1 | tr -s ' \n' ' ' |
        sed 's/^ //; s/ $//; s/\([0-7]\{3\}\)/\\\1/g; s/ //g') || return 1
    printf 'type: "%s" value: "%s"' "$1" "$bytes"
}

# norrix_config FILE HANDLERS: a whole configuration (errors to the console, no access log, the
# dispatcher and both handler managers) with the given handlers, encoded into FILE.
norrix_config() {
    local conf
    conf="app { $(norrix_typed norrix.core.app.log.Config \
        'error_log_type: Console error_log_level: Warning access_log_type: None') }
app { $(norrix_typed norrix.core.app.dispatcher.Config) }
app { $(norrix_typed norrix.core.app.proxyman.InboundConfig) }
app { $(norrix_typed norrix.core.app.proxyman.OutboundConfig) }
$2"
    printf '%s\n' "$conf" >"$1.txtpb"
    printf '%s\n' "$conf" | norrix_pb norrix.core.Config >"$1" || return 1
}

# norrix_receiver PORT: a ReceiverConfig listening on 127.0.0.1:PORT (an IPOrDomain of 4 bytes).
norrix_receiver() {
    norrix_typed norrix.core.app.proxyman.ReceiverConfig \
        "port_range { From: $1 To: $1 } listen { ip: \"\\177\\000\\000\\001\" }"
}
