# norrix Quorm pair: a client norrix (SOCKS 5 inbound on $PROXY_PORT, Quorm outbound) carries each
# session over its own Quorm connection to a server norrix (Quorm inbound on $UPSTREAM_PORT,
# freedom outbound). Both are measured; each runs one event loop per core.
# Set QUORM_SECURITY (AES128_GCM or CHACHA20_POLY1305) before sourcing this file, and
# QUORM_TRANSPORT to carry the hop over TLS on TCP ("tls"), over QUIC ("quic", its datagrams
# sealed with AES-128-GCM), over WebSocket without TLS ("ws") or with it ("wss"), or over HTTP/2
# with TLS ("h2") instead of plain TCP; all but "ws" use a certificate made at each start. Set
# QUORM_MUX to a concurrency (1 to 1024) to carry the sessions multiplexed, that many on one
# connection.
# Uses the release build of this checkout (scripts/build.sh release norrix).
source "$(dirname "${BASH_SOURCE[0]}")/_norrix-pb.sh"

PEER_DESC="norrix pair: SOCKS 5 in, Quorm $QUORM_SECURITY${QUORM_TRANSPORT:+ over $QUORM_TRANSPORT} between two processes, freedom out"
PEER_PROTO=socks5

peer_start() {
    local id account user sender
    # A fresh user ID each start: nothing secret is kept in this file.
    id=$(cat /proc/sys/kernel/random/uuid)
    account=$(norrix_typed norrix.core.proxy.quorm.Account \
        "id: \"$id\" alter_id: 0 security_settings { type: $QUORM_SECURITY }") || return 1
    user="user { email: \"bench@norrix.invalid\" level: 0 account { $account } }"
    local server_stream="" client_stream=""
    if [[ ${QUORM_TRANSPORT:-} == ws ]]; then
        server_stream="stream_settings { protocol_name: \"websocket\" transport_settings {
  protocol_name: \"websocket\" settings { $(norrix_typed \
            norrix.core.transport.internet.websocket.Config 'path: "/bench"') } } }"
        client_stream=$server_stream
    elif [[ -n ${QUORM_TRANSPORT:-} ]]; then
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
            -keyout "$PEER_DIR/key.pem" -out "$PEER_DIR/cert.pem" -subj /CN=bench.test \
            -addext subjectAltName=DNS:bench.test 2>/dev/null || return 1
        local cert key protocol=tcp settings tls=norrix.core.transport.internet.tls.Config
        cert=$(sed 's/$/\\n/' "$PEER_DIR/cert.pem" | tr -d '\n')
        key=$(sed 's/$/\\n/' "$PEER_DIR/key.pem" | tr -d '\n')
        if [[ $QUORM_TRANSPORT == quic ]]; then
            protocol=quic
            settings="transport_settings { protocol_name: \"quic\" settings { $(norrix_typed \
                norrix.core.transport.internet.quic.Config \
                'key: "bench" security { type: AES128_GCM }') } }"
        elif [[ $QUORM_TRANSPORT == wss ]]; then
            protocol=websocket
            settings="transport_settings { protocol_name: \"websocket\" settings { $(norrix_typed \
                norrix.core.transport.internet.websocket.Config 'path: "/bench"') } }"
        elif [[ $QUORM_TRANSPORT == h2 ]]; then
            protocol=http
            settings="transport_settings { protocol_name: \"http\" settings { $(norrix_typed \
                norrix.core.transport.internet.http.Config \
                'host: "bench.test" path: "/bench"') } }"
        fi
        server_stream="stream_settings { protocol_name: \"$protocol\" ${settings:-}
  security_type: \"$tls\" security_settings { $(norrix_typed $tls \
            "certificate { Certificate: \"$cert\" Key: \"$key\" }") } }"
        client_stream="stream_settings { protocol_name: \"$protocol\" ${settings:-}
  security_type: \"$tls\" security_settings { $(norrix_typed $tls \
            "server_name: \"bench.test\" certificate { Certificate: \"$cert\" usage: AUTHORITY_VERIFY }") } }"
    fi
    sender=$(norrix_typed norrix.core.app.proxyman.SenderConfig "$client_stream")
    local receiver
    receiver=$(norrix_typed norrix.core.app.proxyman.ReceiverConfig \
        "port_range { From: $UPSTREAM_PORT To: $UPSTREAM_PORT } listen { ip: \"\\177\\000\\000\\001\" } $server_stream")
    local client_sender="$sender"
    if [ -n "${QUORM_MUX:-}" ]; then
        client_sender=$(norrix_typed norrix.core.app.proxyman.SenderConfig \
            "$client_stream multiplex_settings { enabled: true concurrency: $QUORM_MUX }") || return 1
    fi

    norrix_config "$PEER_DIR/server.pb" "inbound { tag: \"quorm-in\"
  receiver_settings { $receiver }
  proxy_settings { $(norrix_typed norrix.core.proxy.quorm.inbound.Config "$user") } }
outbound { tag: \"direct\" sender_settings { $(norrix_typed norrix.core.app.proxyman.SenderConfig) }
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
