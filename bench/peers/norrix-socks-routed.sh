# norrix-socks.sh with a large routing table in front of the same freedom outbound: one rule of
# 10,000 domains, one of 10,000 CIDR ranges and one GeoIP list of 100,000 prefixes, none of which
# holds the benchmark's loopback targets, so every session is tried against all three and falls to
# the default outbound. Compare its rate with norrix-socks.sh in one run.
source "$(dirname "${BASH_SOURCE[0]}")/_norrix-pb.sh"
NORRIX_PROTOS+=(core/app/router/config.proto)

PEER_DESC="norrix (SOCKS 5 inbound, freedom outbound, 3 routing rules: 10k domains, 10k CIDRs, 100k GeoIP)"
PEER_PROTO=socks5

# The router's configuration in text form, made once (deterministic) and kept beside the build.
norrix_routing_table() {
    local cache=$NORRIX_REPO/build/release/bench-routing-table.txtpb
    if [[ ! -s $cache ]]; then
        python3 - "$cache" <<'PY' || return 1
import random, sys
rng = random.Random(11)
def label():
    return "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(4, 12)))
def ip(v):
    return "".join("\\%03o" % ((v >> s) & 255) for s in (24, 16, 8, 0))
def public():  # never in 127.0.0.0/8
    while True:
        v = rng.getrandbits(32)
        if v >> 24 not in (0, 127):
            return v
out = ['rule { tag: "direct" ']
out += ['domain { type: RootDomain value: "%s.%s.com" } ' % (label(), label()) for _ in range(10000)]
out += ['} rule { tag: "direct" ']
out += ['cidr { ip: "%s" prefix: 24 } ' % ip(public() & ~0xff) for _ in range(10000)]
out += ['} rule { tag: "direct" geoip { country_code: "ZZ-BENCH" ']
out += ['cidr { ip: "%s" prefix: 20 } ' % ip(public() & ~0xfff) for _ in range(100000)]
out += ['} }']
open(sys.argv[1], "w").write("".join(out))
PY
    fi
    cat "$cache"
}

peer_start() {
    norrix_config "$PEER_DIR/norrix.pb" "app { $(norrix_typed norrix.core.app.router.Config "$(norrix_routing_table)") }
inbound { tag: \"socks\"
  receiver_settings { $(norrix_receiver "$PROXY_PORT") }
  proxy_settings { $(norrix_typed norrix.core.proxy.socks.ServerConfig 'auth_type: NO_AUTH') } }
outbound { tag: \"default\" sender_settings { $(norrix_typed norrix.core.app.proxyman.SenderConfig) }
  proxy_settings { $(norrix_typed norrix.core.proxy.freedom.Config) } }" || return 1
    spawn norrix "$NORRIX_BIN" -config "$PEER_DIR/norrix.pb" -format protobuf
}
