# norrix Quorm pair with AES-128-GCM bodies over TLS on TCP (see _norrix-quorm.sh)
QUORM_SECURITY=AES128_GCM
QUORM_TRANSPORT=tls
source "$(dirname "${BASH_SOURCE[0]}")/_norrix-quorm.sh"
