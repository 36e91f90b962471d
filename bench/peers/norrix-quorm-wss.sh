# norrix Quorm pair with AES-128-GCM bodies over WebSocket with TLS (see _norrix-quorm.sh)
QUORM_SECURITY=AES128_GCM
QUORM_TRANSPORT=wss
source "$(dirname "${BASH_SOURCE[0]}")/_norrix-quorm.sh"
