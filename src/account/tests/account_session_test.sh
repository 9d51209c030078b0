#!/bin/bash
# The account commands end to end: qm-harness session against qm-account-peer, with the
# private Secret Service of tools/with-keyring. Usage: account_session_test.sh BUILD_DIR
set -u
build=$1
fails=0
check() {  # check NAME CONDITION...
    local name=$1; shift
    if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails + 1)); fi
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp/home QUILLMARSH_DATA_DIR=$tmp/data QMI_TEST_NO_FRESH_TOTP_WAIT=1
mkdir -p "$HOME" "$QUILLMARSH_DATA_DIR"

start_peer() {  # the port goes to $port; stop_peer prints its request log to $1
    mkfifo "$tmp/peer_in.$$" 2>/dev/null || true
    "$build/qm-account-peer" --token-prefix qmi- < "$tmp/peer_in.$$" > "$tmp/peer_out" &
    peer_pid=$!
    exec 7> "$tmp/peer_in.$$"
    for _ in $(seq 100); do [ -s "$tmp/peer_out" ] && break; sleep 0.05; done
    port=$(head -1 "$tmp/peer_out")
}
stop_peer() {
    exec 7>&-
    wait "$peer_pid"
    tail -n +2 "$tmp/peer_out" > "$1"
    rm -f "$tmp/peer_in.$$"
}
session() { "$build/qm-harness" session; }

# Sign-up stores a TOTP secret that the server accepts.
start_peer
out=$(printf '%s\n' "account_set_server_url {\"url\":\"http://127.0.0.1:$port/\"}" "account_get_csrf" \
    'account_signup {"email":"a@example.test","password":"pw-secret","csrfToken":$LAST}' \
    'streaming_install_config' | session 2>"$tmp/err")
stop_peer "$tmp/log1"
check "sign-up answers" grep -q '^ok {"success":true' <<<"$out"
secret=$(secret-tool lookup service quillmarsh-intelligence-mfa account a@example.test)
check "keyring holds the confirmed secret" grep -qx "confirmed $secret" "$tmp/log1"
check "install answers the credentials path" grep -q "^ok \"$HOME/.sessionferry/credentials.json\"" <<<"$out"
for f in credentials.json config.toml; do
    check "$f is 600" test "$(stat -c %a "$HOME/.sessionferry/$f")" = 600
done
check "tomllib reads config.toml" python3 -c "import tomllib,sys; tomllib.load(open(sys.argv[1],'rb'))" \
    "$HOME/.sessionferry/config.toml"
check "no secret in output or account.json" bash -c \
    "! grep -q -e pw-secret -e '$secret' -e qmi-1 <<<'$out' && ! grep -q -e pw-secret -e '$secret' '$QUILLMARSH_DATA_DIR/account.json' $tmp/err"

# No reachable Secret Service: the sign-up still answers, and enrolment stops before confirming.
start_peer
printf '{"server_url":"http://127.0.0.1:%s","email":null}' "$port" > "$QUILLMARSH_DATA_DIR/account.json"
out=$(printf '%s\n' 'account_signup {"email":"b@example.test","password":"pw","csrfToken":"c"}' |
    DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent session 2>"$tmp/err")
stop_peer "$tmp/log2"
check "sign-up answers without a keyring" grep -q '^ok {"success":true' <<<"$out"
check "one auto-enrol line" test "$(grep -c '^\[account\] auto-enrol TOTP failed (non-fatal): keyring set: ' "$tmp/err")" = 1
check "no confirmation sent" bash -c "! grep -q verify-enrollment '$tmp/log2'"

# A plain-http server elsewhere in account.json gets nothing.
start_peer
printf '{"server_url":"http://0x7f.0.0.1:%s","email":null}' "$port" > "$QUILLMARSH_DATA_DIR/account.json"
out=$(printf '%s\n' 'account_login {"email":"a@example.test","password":"pw","csrfToken":"c"}' | session 2>/dev/null)
stop_peer "$tmp/log3"
check "login refused with the https text" grep -qF 'err "Server URL must use https:// (http:// is only allowed for localhost)."' <<<"$out"
check "the peer got nothing" test ! -s "$tmp/log3"

# Without the sidecar's files the real sidecar leaves at once and says why.
if [ -x "$build/sessionferry" ]; then
    rm -rf "$HOME/.sessionferry"
    out=$(printf '%s\n' streaming_start 'sleep 1500' streaming_status | session 2>/dev/null)
    check "sidecar ended with 1" grep -q '"last_exit_code":1' <<<"$out"
    check "sidecar not running" grep -q '"running":false' <<<"$out"
    check "its complaint is in the tail" grep -q 'No ingestion tokens configured.' <<<"$out"
else
    echo "skip sidecar checks: $build/sessionferry not built"
fi

exit $((fails > 0))
