#!/usr/bin/env bash
# What an operator would script by hand, one object after the other: fetch the object with
# curl, encrypt it with gpg into a file, upload that file as "NAME.gpg" (RGW refuses a chunked
# PUT without a length, so it cannot stream) and delete the original.
#
#   by-hand.sh NAMES_FILE
# Environment: LOCAL_ENDPOINT LOCAL_ACCESS_KEY LOCAL_SECRET_KEY TARGET_ENDPOINT
# TARGET_ACCESS_KEY TARGET_SECRET_KEY BUCKET KEY_FILE SCRATCH (and GNUPGHOME for gpg).
set -euo pipefail

# curl 7.88 sends no x-amz-content-sha256 header by itself and RGW requires one.
s3=(curl -sSf --noproxy '*' --aws-sigv4 "aws:amz:us-east-1:s3"
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD")
local_s3=("${s3[@]}" -u "$LOCAL_ACCESS_KEY:$LOCAL_SECRET_KEY")
target_s3=("${s3[@]}" -u "$TARGET_ACCESS_KEY:$TARGET_SECRET_KEY")

while IFS= read -r name; do
    "${local_s3[@]}" "http://$LOCAL_ENDPOINT/$BUCKET/$name" |
        gpg --encrypt --recipient-file "$KEY_FILE" >"$SCRATCH"
    "${target_s3[@]}" -o /dev/null -H "x-amz-meta-gpg: true" -T "$SCRATCH" \
        "http://$TARGET_ENDPOINT/$BUCKET/$name.gpg"
    "${local_s3[@]}" -o /dev/null -X DELETE "http://$LOCAL_ENDPOINT/$BUCKET/$name"
done <"$1"
