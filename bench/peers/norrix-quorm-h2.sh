# norrix Quorm pair with AES-128-GCM bodies over HTTP/2 with TLS (see _norrix-quorm.sh)
QUORM_SECURITY=AES128_GCM
QUORM_TRANSPORT=h2
source "$(dirname "${BASH_SOURCE[0]}")/_norrix-quorm.sh"
