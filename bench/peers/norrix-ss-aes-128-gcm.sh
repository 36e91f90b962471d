# norrix Shadowsocks pair with AES-128-GCM (see _norrix-shadowsocks.sh)
SS_CIPHER=AES_128_GCM
source "$(dirname "${BASH_SOURCE[0]}")/_norrix-shadowsocks.sh"
