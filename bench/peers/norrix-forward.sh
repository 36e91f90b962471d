# norrix as a plain port forwarder, the same job as haproxy's tcp mode: one dokodemo inbound per
# target service (fixed destination) -> freedom, one process, one event loop per core.
# Uses the release build of this checkout (NORRIX_JOBS=4 scripts/build.sh release norrix).
source "$(dirname "${BASH_SOURCE[0]}")/_norrix-pb.sh"

PEER_DESC="norrix (dokodemo port forward, freedom outbound, one event loop per core)"
PEER_PROTO=forward

peer_start() {
    local svc handlers="" lp tp
    for svc in $FWD_SERVICES; do
        lp=FWD_${svc^^}_PORT tp=${svc^^}_PORT
        handlers+="inbound { tag: \"fwd-$svc\"
  receiver_settings { $(norrix_receiver "${!lp}") }
  proxy_settings { $(norrix_typed norrix.core.proxy.dokodemo.Config \
            "address { ip: \"\\177\\000\\000\\001\" } port: ${!tp} networks: TCP") } }
"
    done
    norrix_config "$PEER_DIR/norrix.pb" "$handlers
outbound { tag: \"direct\" sender_settings { $(norrix_typed norrix.core.app.proxyman.SenderConfig) }
  proxy_settings { $(norrix_typed norrix.core.proxy.freedom.Config) } }" || return 1
    spawn norrix "$NORRIX_BIN" -config "$PEER_DIR/norrix.pb" -format protobuf
}
