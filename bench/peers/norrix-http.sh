# norrix: HTTP proxy inbound -> freedom outbound, one process (the benchmark uses CONNECT).
# Uses the release build of this checkout (NORRIX_JOBS=4 scripts/build.sh release norrix).
source "$(dirname "${BASH_SOURCE[0]}")/_norrix-pb.sh"

PEER_DESC="norrix (HTTP proxy inbound, freedom outbound)"
PEER_PROTO=http

peer_start() {
    norrix_config "$PEER_DIR/norrix.pb" "inbound { tag: \"http\"
  receiver_settings { $(norrix_receiver "$PROXY_PORT") }
  proxy_settings { $(norrix_typed norrix.core.proxy.http.ServerConfig) } }
outbound { tag: \"direct\" sender_settings { $(norrix_typed norrix.core.app.proxyman.SenderConfig) }
  proxy_settings { $(norrix_typed norrix.core.proxy.freedom.Config) } }" || return 1
    spawn norrix "$NORRIX_BIN" -config "$PEER_DIR/norrix.pb" -format protobuf
}
