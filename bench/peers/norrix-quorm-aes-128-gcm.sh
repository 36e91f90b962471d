# norrix Quorm pair with AES-128-GCM bodies (see _norrix-quorm.sh)
QUORM_SECURITY=AES128_GCM
QUORM_TRANSPORT=
source "$(dirname "${BASH_SOURCE[0]}")/_norrix-quorm.sh"
