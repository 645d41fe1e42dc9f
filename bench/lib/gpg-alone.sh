#!/usr/bin/env bash
# gpg alone on the same bytes as the service: every file of IN_DIR encrypted for KEY_FILE, one
# gpg process each, the ciphertext written to OUT_DIR/NAME.gpg (GNUPGHOME chooses the settings).
#
#   gpg-alone.sh KEY_FILE IN_DIR OUT_DIR
set -euo pipefail

for file in "$2"/*; do
    gpg --encrypt --recipient-file "$1" <"$file" >"$3/${file##*/}.gpg"
done
