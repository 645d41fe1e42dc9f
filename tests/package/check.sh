#!/usr/bin/env bash
# Builds the Debian package from a configured Release or RelWithDebInfo build directory and checks
# it the way an operator would meet it: lintian, the files it unpacks, the shared libraries of
# the unpacked binary, the manual and the documents the man page names, the unit under
# systemd-analyze (verify and the security exposure).
#   usage: bash tests/package/check.sh BUILD_DIR
set -euo pipefail

readonly MAX_EXPOSURE=20 # systemd-analyze counts in tenths: 20 is an exposure of 2.0

if (($# != 1)) || [[ ! -f $1/CPackConfig.cmake ]]; then
    echo "usage: $0 BUILD_DIR (a configured build directory of sealrelay)" >&2
    exit 2
fi
BUILD_DIR=$(cd "$1" && pwd)
SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$(mktemp -d)
ROOT=$WORK/root # the unpacked package
readonly BUILD_DIR SOURCE_DIR WORK ROOT
readonly DOC_DIR=usr/share/doc/sealrelay
trap 'rm -rf "$WORK"' EXIT

# shellcheck source=tests/package/lib.sh
source "$(dirname "$0")/lib.sh"

check_name() {
    local expected
    # shellcheck disable=SC2016 # the fields are dpkg-deb's to expand
    expected=$(dpkg-deb --showformat='${Package}_${Version}_${Architecture}.deb' -W "$DEB")
    check "file name $expected" test "$(basename "$DEB")" == "$expected"
}

# Depends names gnupg and the package of every shared library the binary needs.
check_depends() {
    local depends multiarch soname owner
    depends=$(dpkg-deb -f "$DEB" Depends)
    echo "Depends: $depends"
    check "Depends names gnupg" depends_on "$depends" gnupg
    multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
    while read -r soname; do
        owner=$(dpkg -S "*/$multiarch/$soname" 2>/dev/null | head -n 1 | cut -d: -f1)
        check "Depends covers $soname (${owner:-no package})" depends_on "$depends" "$owner"
    done < <(readelf -d "$ROOT/usr/bin/sealrelay" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
}

# depends_on DEPENDS PACKAGE: whether PACKAGE is one of the names in the Depends field.
depends_on() {
    local entry name
    local -a entries
    IFS=',' read -ra entries <<<"$1"
    for entry in "${entries[@]}"; do
        read -r name _ <<<"$entry"
        [[ -n $2 && $name == "$2" ]] && return 0
    done
    return 1
}

check_conffiles() {
    check "conffiles lists /etc/sealrelay/env alone" \
        test "$(cat "$WORK/control/conffiles" 2>/dev/null)" == /etc/sealrelay/env
    local script
    for script in postinst prerm postrm; do
        check "maintainer script $script" test -x "$WORK/control/$script"
    done
}

# Errors and warnings fail; notes are shown for the reader. lintian gets a temporary directory
# of its own, removed with $WORK: it leaves a file of its ELF cache (mldbm-elf-*) behind.
run_lintian() {
    local status=0
    mkdir "$WORK/lintian-tmp"
    TMPDIR=$WORK/lintian-tmp lintian --fail-on error,warning --display-info "$DEB" \
        >"$WORK/lintian.log" 2>&1 || status=$?
    grep -v 'running with root privileges' "$WORK/lintian.log" || true
    check "lintian: no errors or warnings" test "$status" -eq 0
}

# The listing shows what dpkg installs, owner and mode included.
check_listing() {
    local listing
    listing=$(dpkg-deb -c "$DEB")
    expect_entry "$listing" '-rwxr-xr-x root/root' ./usr/bin/sealrelay
    expect_entry "$listing" '-rw-r--r-- root/root' ./lib/systemd/system/sealrelay.service
    expect_entry "$listing" '-rw-r--r-- root/root' ./usr/share/man/man8/sealrelay.8.gz
    expect_entry "$listing" '-rw------- root/root' ./etc/sealrelay/env
    expect_entry "$listing" '-rw-r--r-- root/root' ./usr/share/doc/sealrelay/copyright
    expect_entry "$listing" '-rw-r--r-- root/root' ./usr/share/doc/sealrelay/changelog.gz
    for policy in local-store-policy.json target-store-policy.json; do
        expect_entry "$listing" '-rw-r--r-- root/root' "./usr/share/doc/sealrelay/$policy"
    done
    local page
    for page in "$SOURCE_DIR"/docs/*.md; do
        expect_entry "$listing" '-rw-r--r-- root/root' "./$DOC_DIR/${page##*/}"
    done
}

expect_entry() {
    local listing=$1 mode_owner=$2 path=$3 found
    found=$(awk -v path="$path" '$6 == path { print $1, $2 }' <<<"$listing")
    check "$mode_owner $path" test "$found" == "$mode_owner"
}

check_files() {
    local binary=$ROOT/usr/bin/sealrelay missing warnings
    check "usr/bin/sealrelay stripped" not_matching '\.symtab|\.debug_' "$(readelf -S --wide "$binary")"
    missing=$(ldd "$binary" 2>&1 | grep 'not found' || true)
    check "ldd finds every library${missing:+: $missing}" test -z "$missing"
    for file in usr/share/man/man8/sealrelay.8.gz usr/share/doc/sealrelay/changelog.gz; do
        check "$file is gzip" gzip -t "$ROOT/$file"
    done
    for file in "$ROOT"/usr/share/doc/sealrelay/*-policy.json; do
        check "${file#"$ROOT"/} is JSON" node -e 'JSON.parse(require("fs").readFileSync(process.argv[1]))' "$file"
    done
    warnings=$(LC_ALL=C.UTF-8 man --warnings -l "$ROOT/usr/share/man/man8/sealrelay.8.gz" 2>&1 >/dev/null)
    check "man page renders without warnings${warnings:+: $warnings}" test -z "$warnings"
}

not_matching() {
    ! grep -qE "$1" <<<"$2"
}

# The man page names installed documents only, and the manual's links lead to installed files.
check_manual() {
    local named page target
    # roff's zero-width escapes (\&) aside, as scdoc writes them after a dot.
    named=$(zcat "$ROOT/usr/share/man/man8/sealrelay.8.gz" | sed 's/\\&//g' |
        grep -oE "/$DOC_DIR/[A-Za-z0-9_.-]+" | sort -u)
    check "the man page names documents of $DOC_DIR" test -n "$named"
    for page in $named; do
        check "the man page names $page, which the package installs" test -f "$ROOT$page"
    done
    for page in "$ROOT/$DOC_DIR"/*.md; do
        while read -r target; do
            check "${page##*/} links to $target, which the package installs" \
                test -f "$ROOT/$DOC_DIR/$target"
        done < <(grep -oE '\]\([^)#:]+\)' "$page" | sed 's/^](\(.*\))$/\1/' | sort -u)
    done
}

# systemd-analyze needs the binary where ExecStart names it, so it checks a copy of the packaged
# unit that starts the unpacked binary; the man page is looked up in the unpacked tree.
check_unit() {
    local unit=$ROOT/lib/systemd/system/sealrelay.service copy=$WORK/unit/sealrelay.service output
    mkdir -p "$WORK/unit"
    sed "s|^ExecStart=/usr/bin/sealrelay|ExecStart=$ROOT/usr/bin/sealrelay|" "$unit" >"$copy"
    grep -q "^ExecStart=$ROOT/" "$copy" || fail "unit has no ExecStart=/usr/bin/sealrelay"
    # A warning about the unit (an unknown key, say) leaves the exit status at 0.
    if output=$(MANPATH=$ROOT/usr/share/man systemd-analyze verify "$copy" 2>&1) &&
        ! grep -q 'sealrelay\.service' <<<"$output"; then
        pass "systemd-analyze verify"
    else
        fail "systemd-analyze verify: $output"
    fi

    local status=0 exposure
    output=$(systemd-analyze security --offline=yes --threshold="$MAX_EXPOSURE" "$unit" 2>&1) ||
        status=$?
    grep '✗' <<<"$output" || true
    exposure=$(sed -n 's/.*Overall exposure level for sealrelay\.service: \([0-9.]*\).*/\1/p' <<<"$output")
    check "exposure ${exposure:-unknown} at most $((MAX_EXPOSURE / 10)).$((MAX_EXPOSURE % 10))" \
        test "$status" -eq 0 -a -n "$exposure"
}

build_deb "$BUILD_DIR" "$WORK/out"
echo "package: $DEB"
dpkg-deb -x "$DEB" "$ROOT"
dpkg-deb -e "$DEB" "$WORK/control"
check_name
check_depends
check_conffiles
run_lintian
check_listing
check_files
check_manual
check_unit

echo "package: $passes passed, $failures failed"
((failures == 0))
