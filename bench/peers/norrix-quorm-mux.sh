# norrix Quorm pair with AES-128-GCM bodies, sessions multiplexed 16 to a connection (see
# _norrix-quorm.sh): beside norrix-quorm-aes-128-gcm.sh it shows what multiplexing changes.
QUORM_SECURITY=AES128_GCM
QUORM_MUX=16
source "$(dirname "${BASH_SOURCE[0]}")/_norrix-quorm.sh"
