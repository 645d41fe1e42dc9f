#!/usr/bin/env bash
# The main job end to end on embedded stores: a local object server (s3rver behind a MinIO-like
# front), a target store (Ceph RGW), a throwaway recipient key published on the target, and
# sealrelay between them. Writes a few objects locally, shows them arrive encrypted on the target,
# decrypts one and compares it with the original, then stops everything it started.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
readonly ROOT
cd "$ROOT"

bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target sealrelay

work=$(mktemp -d /tmp/sealrelay-demo.XXXXXX)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
    bash tests/stores/rgw.sh stop "$work/rgw" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

# Waits up to 30 s for a line matching $2 in file $1.
wait_for() {
    local i
    for ((i = 0; i < 300; i++)); do
        grep -q -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "demo: timed out waiting for '$2' in $1" >&2
    cat "$1" >&2
    return 1
}

echo "== starting the target store (Ceph RGW)"
mkdir -p "$work/rgw"
bash tests/stores/rgw.sh start "$work/rgw" >/dev/null
# shellcheck source=/dev/null
source "$work/rgw/rgw.env"

echo "== starting the local object server"
readonly LOCAL_AK=demo-local LOCAL_SK=demo-local-secret
node tests/stores/local-store.js --port 0 --data "$work/local" \
    --access-key "$LOCAL_AK" --secret-key "$LOCAL_SK" >"$work/local.log" 2>&1 &
pids+=($!)
wait_for "$work/local.log" "local-store listening on"
local_endpoint=$(sed -n 's/^local-store listening on //p' "$work/local.log" | head -1)

# s3 ENDPOINT AK SK METHOD PATH [FILE]: one signed request with curl, the way an operator would.
s3() {
    local endpoint=$1 ak=$2 sk=$3 method=$4 path=$5 file=${6:-}
    local hash body=()
    if [[ -n $file ]]; then
        hash=$(sha256sum "$file" | cut -d' ' -f1)
        body=(--data-binary "@$file" -H "Content-Type: application/octet-stream")
    else
        hash=$(printf '' | sha256sum | cut -d' ' -f1)
    fi
    curl -sf --noproxy '*' --aws-sigv4 "aws:amz:us-east-1:s3" --user "$ak:$sk" \
        -H "x-amz-content-sha256: $hash" -X "$method" "${body[@]}" "http://$endpoint$path"
}
target() { s3 "$RGW_ENDPOINT" "$RGW_ACCESS_KEY" "$RGW_SECRET_KEY" "$@"; }
local_store() { s3 "$local_endpoint" "$LOCAL_AK" "$LOCAL_SK" "$@"; }

echo "== publishing a throwaway recipient key on the target store as keys/recipient.gpg"
export GNUPGHOME=$work/owner-gnupg
mkdir -m 700 "$GNUPGHOME"
gpg --batch --passphrase '' --quick-gen-key "sealrelay demo <demo@sealrelay.invalid>" \
    future-default default never 2>/dev/null
gpg --batch --export >"$work/recipient.gpg"
target PUT /keys >/dev/null
target PUT /keys/recipient.gpg "$work/recipient.gpg" >/dev/null

echo "== starting sealrelay"
mkdir -p "$work/service" "$work/service-gnupg"
chmod 700 "$work/service-gnupg"
(
    cd "$work/service"
    exec env -i PATH="$PATH" GNUPGHOME="$work/service-gnupg" \
        LOCAL_ENDPOINT="$local_endpoint" LOCAL_ACCESS_KEY="$LOCAL_AK" LOCAL_SECRET_KEY="$LOCAL_SK" \
        TARGET_ENDPOINT="$RGW_ENDPOINT" TARGET_ACCESS_KEY="$RGW_ACCESS_KEY" \
        TARGET_SECRET_KEY="$RGW_SECRET_KEY" \
        GPG_KEY_TARGET_BUCKET=keys GPG_KEY_TARGET_NAME=recipient.gpg \
        "$ROOT/build/sealrelay"
) >"$work/service.log" 2>&1 &
pids+=($!)
wait_for "$work/service.log" "initing..."
sleep 1

echo "== writing three objects to the local bucket 'finance'"
local_store PUT /finance >/dev/null
head -c 100000 /dev/urandom >"$work/q1.bin"
printf 'date,amount\n2026-12-30,42\n' >"$work/q1.csv"
printf 'hello\n' >"$work/notes.txt"
local_store PUT /finance/reports/q1.csv "$work/q1.csv" >/dev/null
local_store PUT /finance/reports/q1.bin "$work/q1.bin" >/dev/null
local_store PUT "/finance/notes%20for%20me.txt" "$work/notes.txt" >/dev/null

for ((i = 0; i < 300; i++)); do
    (($(grep -c "Successfully uploaded bytes:" "$work/service.log") >= 3)) && break
    sleep 0.1
done
echo "== sealrelay said:"
cat "$work/service.log"

echo "== objects on the target bucket 'finance':"
target GET "/finance?list-type=2" | grep -o '<Key>[^<]*</Key>' | sed 's/<[^>]*>//g'

echo "== decrypting reports/q1.bin.gpg with the recipient's secret key"
target GET /finance/reports/q1.bin.gpg >"$work/q1.bin.gpg"
gpg --batch --quiet --decrypt "$work/q1.bin.gpg" >"$work/q1.bin.decrypted" 2>/dev/null
cmp "$work/q1.bin" "$work/q1.bin.decrypted"
echo "== the decrypted object equals the original: demo passed"
