#!/usr/bin/env bash
# Runs every test: installs what is missing, checks every shell script with shellcheck and the
# C++ formatting, builds the normal and the sanitizer configuration, runs the unit tests of both,
# checks the Debian package and runs its unit under a real systemd in a container, runs the fuzz
# targets for a minute, starts the target store (Ceph RGW) and runs the store client against it,
# the test stores' own tests, the integration tests of the real binary, the fault suite and a
# smoke run of the benchmark. Stops everything it started and exits non-zero when any suite fails.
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

build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null &&
        cmake --build "$dir" -j "$JOBS"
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

step "build" build build -DSEALRELAY_PACKAGE=ON || exit 1
step "unit tests" ctest --test-dir build --output-on-failure -j "$JOBS"
step "Debian package" bash tests/package/check.sh build
step "the unit under systemd (live)" bash tests/package/live.sh build
if step "sanitizer build" build build-sanitize -DSEALRELAY_SANITIZE=ON; then
    step "unit tests (ASan+UBSan)" ctest --test-dir build-sanitize --output-on-failure -j "$JOBS"
fi
step "fuzzing" bash tests/fuzz/run.sh 60

rgw_dir=$(mktemp -d /tmp/sealrelay-rgw.XXXXXX)
stop_rgw() { bash tests/stores/rgw.sh stop "$rgw_dir" || true; rm -rf "$rgw_dir"; }
trap stop_rgw EXIT

if step "target store (RGW) start" bash tests/stores/rgw.sh start "$rgw_dir"; then
    export SEALRELAY_RGW="$rgw_dir/rgw.json"
    export SEALRELAY_BIN="$ROOT/build/sealrelay"
    step "store client against RGW" build/sealrelay_rgw_tests
    step "test stores" node --test tests/stores/
    step "integration" node --test --test-concurrency=4 tests/integration/
    step "faults" node --test tests/faults/
fi
step "benchmark (smoke run)" bash bench/run.sh --smoke

if ((${#failures[@]})); then
    echo "FAILED: ${failures[*]}" >&2
    exit 1
fi
echo "all tests passed" >&2
