#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need on Debian 12.
# Idempotent: when every package is present it returns in seconds without touching the network.
#   --fuzz  also the fuzzing build's compiler: clang 16 and its compiler-rt package (libFuzzer and the sanitizer
#           runtimes); Debian 12's default clang 14 cannot compile the standard library's source locations.
set -euo pipefail

WITH_FUZZ=0
for arg in "$@"; do
    case "$arg" in
        --fuzz) WITH_FUZZ=1 ;;
        *) echo "install-deps: unknown option $arg" >&2; exit 2 ;;
    esac
done

if [ "$(id -u)" -ne 0 ]; then
    SUDO=sudo
else
    SUDO=
fi

PACKAGES=(
    build-essential cmake ninja-build g++ ccache pkg-config git
    libleveldb-dev libevent-dev libzmq3-dev libsqlite3-dev libminiupnpc-dev libboost-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    python3
)
if [ "$WITH_FUZZ" -eq 1 ]; then
    PACKAGES+=(clang-16 libclang-rt-16-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ "${#missing[@]}" -gt 0 ]; then
    echo "install-deps: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# libsecp256k1 with the ellswift module (0.5 or newer). Debian 12 ships 0.2 without it,
# so the two packages come from the trixie suite through a temporary source list that is
# never added to the system's own sources; nothing else is upgraded.
secp_ok() {
    local v
    v=$(dpkg-query -W -f='${Version}' libsecp256k1-dev 2>/dev/null || true)
    [ -n "$v" ] || return 1
    dpkg --compare-versions "$v" ge 0.5 || return 1
    for h in secp256k1.h secp256k1_ellswift.h secp256k1_recovery.h secp256k1_extrakeys.h secp256k1_schnorrsig.h; do
        [ -f "/usr/include/$h" ] || return 1
    done
}

if ! secp_ok; then
    echo "install-deps: fetching libsecp256k1 0.5+ from trixie"
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    mkdir -p "$tmp/lists/partial" "$tmp/archives/partial"
    mirror="http://deb.debian.org/debian"
    chmod 755 "$tmp"
    echo "deb ${mirror} trixie main" > "$tmp/trixie.list"
    aptopts=(-o Dir::Etc::SourceList="$tmp/trixie.list" -o Dir::Etc::SourceParts=/dev/null
             -o Dir::State::Lists="$tmp/lists" -o Dir::Cache::Archives="$tmp/archives"
             -o APT::Get::List-Cleanup=0)
    $SUDO apt-get "${aptopts[@]}" update -q
    (cd "$tmp" && $SUDO apt-get "${aptopts[@]}" download libsecp256k1-2 libsecp256k1-dev)
    $SUDO dpkg -i "$tmp"/libsecp256k1-2_*.deb "$tmp"/libsecp256k1-dev_*.deb
    if ! secp_ok; then
        echo "install-deps: ERROR: libsecp256k1 0.5+ with the ellswift, recovery, extrakeys and schnorrsig headers is not installed" >&2
        exit 1
    fi
fi
echo "install-deps: all dependencies present"
