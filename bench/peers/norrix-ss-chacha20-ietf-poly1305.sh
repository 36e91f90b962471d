# norrix Shadowsocks pair with ChaCha20-Poly1305 (see _norrix-shadowsocks.sh)
SS_CIPHER=CHACHA20_POLY1305
source "$(dirname "${BASH_SOURCE[0]}")/_norrix-shadowsocks.sh"
