#!/usr/bin/env bash
# Installs every Debian and npm package that the build, the tests, the demo and the benchmarks
# need, on a fresh Debian 12 machine. Safe to run again: it installs only what is missing.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
readonly ROOT
readonly PACKAGES=(
    build-essential cmake pkg-config clang-format clang-16 libclang-rt-16-dev llvm-16
    libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libpugixml-dev libmicrohttpd-dev
    libgtest-dev libgmock-dev libnats-dev
    gnupg curl ca-certificates util-linux python3
    ceph-mon ceph-osd radosgw ceph-common nats-server
    shellcheck lintian dpkg-dev systemd scdoc strace mmdebstrap prometheus
)
# These come at exactly the host's systemd version, so that installing them never upgrades the
# systemd the machine runs (the live unit test boots a container with systemd-container).
readonly SAME_AS_SYSTEMD=(systemd-container)

missing=()
for package in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
        missing+=("$package")
done

# Without systemd yet, all come from the same archive in one go.
systemd_version=$(dpkg-query -W -f='${Version}' systemd 2>/dev/null || true)
for package in "${SAME_AS_SYSTEMD[@]}"; do
    [[ $(dpkg-query -W -f='${Status} ${Version}' "$package" 2>/dev/null) == \
        "install ok installed $systemd_version" ]] ||
        missing+=("$package${systemd_version:+=$systemd_version}")
done

# Node.js 20 or newer runs the test stores; Debian's own nodejs is older, so it is only a fallback.
command -v node >/dev/null || missing+=(nodejs npm)

if ((${#missing[@]})); then
    echo "deps.sh: installing ${missing[*]}" >&2
    sudo=()
    ((EUID == 0)) || sudo=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -q
    "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The test stores and the integration harness, exactly as the lock file records them.
if [[ ! -d $ROOT/tests/node_modules ]] ||
    [[ $ROOT/tests/package-lock.json -nt $ROOT/tests/node_modules/.package-lock.json ]]; then
    npm ci --prefix "$ROOT/tests" --no-audit --no-fund
fi
