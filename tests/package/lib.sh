# Shared by the package checks (check.sh, live.sh): counting checks and building the .deb.
# shellcheck shell=bash

passes=0
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
pass() {
    echo "ok: $*"
    passes=$((passes + 1))
}
# check WHAT COMMAND...: passes WHAT when COMMAND succeeds.
check() {
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}

# build_deb BUILD_DIR OUT_DIR: builds the package of a configured build directory into OUT_DIR
# and sets DEB to its path. cpack builds every target of the build directory first, then
# installs into its staging tree. Ends the script when no single .deb comes out.
build_deb() {
    local build_dir=$1 out=$2
    cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$out" >"$out.log" 2>&1 || {
        cat "$out.log" >&2
        find "$out" -name PreinstallOutput.log -exec tail -n 40 {} + >&2
        echo "FAIL: cpack -G DEB" >&2
        exit 1
    }
    local debs=("$out"/*.deb)
    if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
        echo "FAIL: cpack made no single .deb: ${debs[*]}" >&2
        exit 1
    fi
    # shellcheck disable=SC2034 # read by the script that sources this file
    DEB=${debs[0]}
}
