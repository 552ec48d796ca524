#!/bin/bash
# The package's bash completion against the built velquist-cli: commands,
# each command's options, and files where a file is expected.
# Usage: bash-completion.sh COMPLETION_FILE CLI_FOLDER
set -u
. "$1"
PATH=$(cd "$2" && pwd):$PATH
cd "$(mktemp -d)" || exit 1
touch fw.ZKA job.ini
mkdir settings
failed=0
expect() {
    local want=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _velquist_cli
    local got="${COMPREPLY[*]}"
    if [ "$got" = "$want" ]; then
        echo "ok   '$*' -> $got"
    else
        echo "FAIL '$*' -> '$got', expected '$want'"
        failed=1
    fi
}
expect "bt-mac ble-mac bt-name ble-name" velquist-cli b
expect "upgrade usb-identity" velquist-cli u
expect "status station" velquist-cli --json st
expect "--increment" velquist-cli --simulate bt-mac --inc
expect "--list" velquist-cli sn --li
expect "--quiet" velquist-cli upgrade --q
expect "--config-dir" velquist-cli --conf
expect "fw.ZKA" velquist-cli upgrade f
expect "job.ini" velquist-cli -q station j
expect "settings" velquist-cli --config-dir s
expect "" velquist-cli bt-mac 11
expect "import-list" velquist-cli db im
expect "settle" velquist-cli db se
expect "add-range" velquist-cli --database ledger.db db a
expect "job.ini" velquist-cli db import-list serials j
expect "reprint" velquist-cli label rep
expect "job.ini" velquist-cli label reprint --job j
rm -rf "$PWD"
exit $failed
