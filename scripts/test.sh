#!/usr/bin/env bash
# Runs every test: installs what is missing, checks every shell script with shellcheck and the
# C++ formatting, builds the normal and the sanitizer configuration, a Release build with GCC and
# one with clang (warnings being errors in each), runs the unit tests of each, checks the Debian
# package and runs its unit under a real systemd in a container, runs the fuzz targets for a
# minute, starts the message broker (NATS with JetStream) and the target store (Ceph RGW), runs
# the store client against RGW, the test stores' own tests, the integration tests of the real
# binary, the fault suite and smoke runs of the benchmark, of its scale-out case and of its case
# in flight on RGW as the local store. Stops everything it started and exits non-zero when any
# suite fails.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
readonly ROOT
JOBS=$(nproc)
readonly JOBS
cd "$ROOT" || exit 1

failures=()
step() {
    local name=$1
    shift
    echo "==== $name" >&2
    if ! "$@"; then
        echo "==== FAILED: $name" >&2
        failures+=("$name")
        return 1
    fi
}

# Every build of the test command treats a warning as an error.
build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DSEALRELAY_WERROR=ON "$@" >/dev/null &&
        cmake --build "$dir" -j "$JOBS"
}

# Besides the tested build, the builds users make: the README's Release build with GCC under a
# distribution's own hardening flags, and with clang. Each runs its unit tests.
readonly DISTRIBUTION_FLAGS="-O2 -D_FORTIFY_SOURCE=3 -fstack-protector-strong"
other_builds() {
    if step "Release build (GCC, distribution flags)" build build-release \
        -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS=$DISTRIBUTION_FLAGS"; then
        step "unit tests (Release, GCC)" ctest --test-dir build-release --output-on-failure \
            -j "$JOBS"
    fi
    if step "Release build (clang)" build build-clang \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++-16; then
        step "unit tests (Release, clang)" ctest --test-dir build-clang --output-on-failure \
            -j "$JOBS"
    fi
}

# Every shell script git tracks or would add, .ci/run included although it has no .sh suffix;
# the package's maintainer scripts are POSIX sh.
lint_shell() {
    local scripts
    mapfile -t scripts < <(git ls-files --cached --others --exclude-standard -- '*.sh' .ci/run)
    shellcheck -x "${scripts[@]}" &&
        shellcheck --shell=sh deploy/postinst deploy/prerm deploy/postrm
}

# Every C++ file git tracks must be as clang-format writes it.
check_format() {
    git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' |
        xargs clang-format --dry-run --Werror
}

bash scripts/deps.sh || exit 1
step "shellcheck" lint_shell
step "formatting" check_format

step "build" build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSEALRELAY_PACKAGE=ON || exit 1
step "unit tests" ctest --test-dir build --output-on-failure -j "$JOBS"
step "Debian package" bash tests/package/check.sh build
step "the unit under systemd (live)" bash tests/package/live.sh build
if step "sanitizer build" build build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSEALRELAY_SANITIZE=ON; then
    step "unit tests (ASan+UBSan)" ctest --test-dir build-sanitize --output-on-failure -j "$JOBS"
fi
other_builds
step "fuzzing" env SEALRELAY_WERROR=ON bash tests/fuzz/run.sh 60

rgw_dir=$(mktemp -d /tmp/sealrelay-rgw.XXXXXX)
nats_dir=$(mktemp -d /tmp/sealrelay-nats.XXXXXX)
stop_peers() {
    bash tests/stores/rgw.sh stop "$rgw_dir" || true
    bash tests/stores/nats.sh stop "$nats_dir" || true
    rm -rf "$rgw_dir" "$nats_dir"
}
trap stop_peers EXIT

# The broker of the JetStream event source, for the suites' tests of it (SEALRELAY_NATS).
if step "message broker (NATS JetStream) start" bash tests/stores/nats.sh start "$nats_dir"; then
    export SEALRELAY_NATS="$nats_dir/nats.json"
    step "JetStream parts against nats-server" build/sealrelay_nats_tests
    # Threads of the client library and of the source share each message: worth the sanitizers.
    if [[ -x build-sanitize/sealrelay_nats_tests ]]; then
        step "JetStream parts against nats-server (ASan+UBSan)" build-sanitize/sealrelay_nats_tests
    fi
fi
if step "target store (RGW) start" bash tests/stores/rgw.sh start "$rgw_dir"; then
    export SEALRELAY_RGW="$rgw_dir/rgw.json"
    export SEALRELAY_BIN="$ROOT/build/sealrelay"
    step "store client against RGW" build/sealrelay_rgw_tests
    step "test stores" node --test tests/stores/
    step "integration" node --test --test-concurrency=4 tests/integration/
    step "faults" node --test tests/faults/
fi
step "benchmark (smoke run)" bash bench/run.sh --smoke
step "benchmark, scale-out case (smoke run)" bash bench/run.sh --scale-out --smoke
step "benchmark, in flight on RGW as the local store (smoke run)" bash bench/run.sh --rgw-local --smoke

if ((${#failures[@]})); then
    echo "FAILED: ${failures[*]}" >&2
    exit 1
fi
echo "all tests passed" >&2
