#!/usr/bin/env bash
# Installs every Debian package norrix needs to build (and, with --test, to run its test suite
# against real peers). Idempotent: when everything is present it only asks dpkg and returns.
set -euo pipefail

build_pkgs=(
  clang-19 lld-19 libclang-rt-19-dev clang-format-19 clang-tidy-19 llvm-19
  cmake ninja-build ccache pkg-config
  libboost1.81-dev libssl-dev nettle-dev
  libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc
  libnghttp2-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libc-ares-dev libldns-dev libre2-dev librnp-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
test_pkgs=(
  curl python3 python3-socks ncat dante-server nginx-light openssl
  iproute2 iptables nftables shadowsocks-libev microsocks procps python3-telethon
  dnsmasq-base dnsutils python3-websockets nghttp2-client chromium
  mmdebstrap qemu-user-static
  python3-grpcio python3-grpc-tools gpg gpg-agent
)

want=("${build_pkgs[@]}")
if [[ "${1:-}" == "--test" ]]; then want+=("${test_pkgs[@]}"); fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then exit 0; fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The daemons that come with test peers must not keep running on their default ports.
for svc in nginx danted shadowsocks-libev; do
  $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || true
  $SUDO pkill -x "$svc" >/dev/null 2>&1 || true
done
