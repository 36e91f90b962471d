# norrix: SOCKS 5 inbound -> freedom outbound, one process, an I/O thread per core.
# Uses the release build of this checkout (NORRIX_JOBS=4 scripts/build.sh release norrix).
# The configuration is a protobuf norrix.core.Config, encoded with protoc from text format at
# every start; typed messages nest their encoded form as an escaped byte string.
NORRIX_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
NORRIX_BIN=${NORRIX_BIN:-$NORRIX_REPO/build/release/bin/norrix}

PEER_DESC="norrix (SOCKS 5 inbound, freedom outbound, Asio I/O thread pool)"
PEER_PROTO=socks5
PEER_BINARIES="protoc $NORRIX_BIN"
PEER_READY_TIMEOUT=10

peer_version() { "$NORRIX_BIN" -version 2>&1 | head -1; }

# The messages the configuration names, with their imports under the repository root.
NORRIX_PROTOS=(core/config.proto core/app/dispatcher/config.proto core/app/proxyman/config.proto
    core/app/log/config.proto core/proxy/freedom/config.proto core/proxy/socks/config.proto)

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

peer_start() {
    local recv socks conf
    # 127.0.0.1 as an IPOrDomain: four bytes.
    recv=$(norrix_typed norrix.core.app.proxyman.ReceiverConfig \
        "port_range { From: $PROXY_PORT To: $PROXY_PORT } listen { ip: \"\\177\\000\\000\\001\" }")
    socks=$(norrix_typed norrix.core.proxy.socks.ServerConfig "auth_type: NO_AUTH")
    conf="app { $(norrix_typed norrix.core.app.log.Config \
        'error_log_type: Console error_log_level: Warning access_log_type: None') }
app { $(norrix_typed norrix.core.app.dispatcher.Config) }
app { $(norrix_typed norrix.core.app.proxyman.InboundConfig) }
app { $(norrix_typed norrix.core.app.proxyman.OutboundConfig) }
inbound { tag: \"socks\" receiver_settings { $recv } proxy_settings { $socks } }
outbound { tag: \"direct\" sender_settings { $(norrix_typed norrix.core.app.proxyman.SenderConfig) }
  proxy_settings { $(norrix_typed norrix.core.proxy.freedom.Config) } }"
    printf '%s\n' "$conf" >"$PEER_DIR/norrix.txtpb"
    printf '%s\n' "$conf" | norrix_pb norrix.core.Config >"$PEER_DIR/norrix.pb" || return 1
    spawn norrix "$NORRIX_BIN" -config "$PEER_DIR/norrix.pb" -format protobuf
}
