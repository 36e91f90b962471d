# norrix Quorm pair with ChaCha20-Poly1305 bodies (see _norrix-quorm.sh)
QUORM_SECURITY=CHACHA20_POLY1305
QUORM_TRANSPORT=
source "$(dirname "${BASH_SOURCE[0]}")/_norrix-quorm.sh"
