#!/usr/bin/env bash
# The 32-bit little-endian MIPS build: clang 19 cross-compiling against a private Debian 12 mipsel
# sysroot, and its tests under qemu-mipsel.
#   scripts/mipsel.sh sysroot   make the sysroot (cached in ~/.cache/norrix-mipsel)
#   scripts/mipsel.sh build     sysroot + release build of norrix and the unit tests in build/mipsel
#   scripts/mipsel.sh test      build + unit tests under qemu-mipsel + a short end-to-end run
#
# The sysroot is made with mmdebstrap from Debian 12's mipsel packages (main only: the security
# archive carries no mipsel). mipsel is never added as a foreign architecture of the host's apt
# (it would pin the host's compiler packages to mipsel's versions).
set -euo pipefail
cd "$(dirname "$0")/.."

cache=${NORRIX_MIPSEL_CACHE:-$HOME/.cache/norrix-mipsel}
sysroot=$cache/sysroot
mirror=${NORRIX_MIPSEL_MIRROR:-http://deb.debian.org/debian}
# The -dev packages norrix links, as for the host (scripts/install-deps.sh), plus the C and C++
# runtime clang needs to find a GCC installation in the sysroot.
sysroot_pkgs=(
  libc6-dev libstdc++-12-dev libgcc-12-dev libatomic1
  libboost1.81-dev libssl-dev nettle-dev libprotobuf-dev libgrpc++-dev
  libnghttp2-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libc-ares-dev libldns-dev libre2-dev librnp-dev zlib1g-dev libgtest-dev libgmock-dev
)
# Bumped whenever the list above changes, so a cached sysroot is made again.
sysroot_version=2

step=${1:-test}
shift || true

make_sysroot() {
  local stamp=$sysroot/.norrix-sysroot
  if [[ -f $stamp && $(cat "$stamp") == "$sysroot_version ${sysroot_pkgs[*]}" ]]; then return 0; fi
  echo "making the mipsel sysroot in $sysroot (once; a few minutes)"
  rm -rf "$sysroot" "$sysroot.tmp"
  mkdir -p "$cache"
  # "extract" unpacks the packages and their dependencies without running any maintainer script,
  # so nothing mipsel is executed and no emulation is needed to make it. /lib is merged into
  # /usr/lib as on an installed system: without an ld.so.cache (ldconfig never runs) the loader
  # then still finds every library in its default directory.
  local incl
  incl=$(IFS=,; echo "${sysroot_pkgs[*]}")
  mmdebstrap --quiet --variant=extract --architectures=mipsel --components=main \
    --setup-hook=/usr/share/mmdebstrap/hooks/merged-usr/setup00.sh \
    --include="$incl" bookworm "$sysroot.tmp" "deb $mirror bookworm main"
  # Absolute symbolic links inside the sysroot would point into the host: make them relative.
  find "$sysroot.tmp" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
    local target dir
    target=$(readlink "$link")
    dir=$(dirname "$link")
    ln -sfn "$(realpath -m --relative-to="$dir" "$sysroot.tmp$target")" "$link"
  done
  echo "$sysroot_version ${sysroot_pkgs[*]}" >"$sysroot.tmp/.norrix-sysroot"
  mv "$sysroot.tmp" "$sysroot"
}

scripts/install-deps.sh --test  # mmdebstrap, qemu-user-static and the end-to-end peers
make_sysroot
[[ $step == sysroot ]] && exit 0

export NORRIX_MIPSEL_SYSROOT=$sysroot
scripts/build.sh mipsel norrix norrix_unit_tests
[[ $step == build ]] && exit 0

# Unit tests that qemu-user cannot run, with why. Everything else runs.
qemu_filter=(
  # qemu 7.2 hands back the host's errno from getsockopt(SO_ERROR) (x86's ECONNREFUSED 111 where
  # MIPS has 146), so a refused non-blocking connect shows as "Unknown error 111".
  SystemDialerTest.RefusedAndGatewaySource
  TCPTransportTest.ClosingTheListenerStopsAcceptingSilently
  # qemu-user does not emulate IP_TRANSPARENT, IP_RECVORIGDSTADDR or SO_ORIGINAL_DST.
  SocketOptionsTest.OutboundOptionsReadBack
  SocketOptionsTest.InboundOptionsReadBack
  SocketOptionsTest.RefusedMarkIsLoggedOnceAndTheDialGoesOn
  TCPTransportTest.OriginalDestinationOfARedirectedConnection
  HubTest.TransparentDatagramKeepsItsOriginalDestination
  # Death tests in the "threadsafe" style re-execute the test program, which the host cannot run
  # without a binfmt handler for MIPS.
  CommonDeathTest.MustStopsOnAnError
  BufferDeathTest.OutOfBoundsStopsTheProcess
  DiceDeathTest.RollOfNonPositiveStops
  # Sets five deadlines 5 to 40 ms ahead and checks their order: under emulation setting them up
  # takes longer than the first one's 5 ms.
  DeadlineTest.RunsDueCallsInTimeOrderAndNeverDroppedOnes
  # Opens 200 QUIC handshakes at once and waits for the listener's bound to refuse the surplus:
  # under emulation the handshakes' cryptography is too slow for that many to be pending at once.
  QuicTransportTest.AFloodOfInitialPacketsIsBounded
)
qemu=(qemu-mipsel-static -L "$sysroot")
filter=$(IFS=:; echo "${qemu_filter[*]}")

echo "mipsel: unit tests under qemu-mipsel (skipped, not emulated: ${#qemu_filter[@]})"
# Two shards side by side: most of the time under emulation is spent waiting on timers.
shards=${NORRIX_MIPSEL_SHARDS:-2}
pids=()
for ((i = 0; i < shards; i++)); do
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i "${qemu[@]}" build/mipsel/norrix_unit_tests \
    --gtest_brief=1 --gtest_filter="-$filter" >"build/mipsel/unit-shard-$i.log" 2>&1 &
  pids+=($!)
done
failed=0
for ((i = 0; i < shards; i++)); do
  if ! wait "${pids[$i]}"; then failed=1; fi
  grep -E '^\[(  PASSED  |  FAILED  |==========)\]' "build/mipsel/unit-shard-$i.log" || true
done
if ((failed)); then
  for ((i = 0; i < shards; i++)); do tail -n 60 "build/mipsel/unit-shard-$i.log"; done
  echo "mipsel: unit tests failed" >&2
  exit 1
fi

# End-to-end: the MIPS norrix through the e2e harness, run by qemu behind a wrapper named norrix.
wrap=build/mipsel/e2e-bin
mkdir -p "$wrap"
cat >"$wrap/norrix" <<WRAP
#!/bin/sh
exec ${qemu[*]} $PWD/build/mipsel/bin/norrix "\$@"
WRAP
chmod +x "$wrap/norrix"
echo "mipsel: end-to-end under qemu-mipsel (SOCKS -> freedom with curl; the Quorm pair)"
cd test/e2e
export NORRIX_BIN_DIR=$PWD/../../$wrap PYTHONDONTWRITEBYTECODE=1
python3 run.py test_proxies.ProxiesTest.test_socks_without_authentication
NORRIX_E2E_QUORM_TRANSPORTS=tcp python3 run.py test_quorm
