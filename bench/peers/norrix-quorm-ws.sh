# norrix Quorm pair with AES-128-GCM bodies over WebSocket (see _norrix-quorm.sh)
QUORM_SECURITY=AES128_GCM
QUORM_TRANSPORT=ws
source "$(dirname "${BASH_SOURCE[0]}")/_norrix-quorm.sh"
