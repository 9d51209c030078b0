#!/bin/bash
# The account commands end to end: qm-harness session against the shared account peer
# (Node, otplib), with the private Secret Service of tools/with-keyring.
# Usage: account_session_test.sh BUILD_DIR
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

peer_dir=$(cd "$(dirname "$0")/../../../common/tests/peers/account-server" && pwd)
start_peer() {  # the shared account peer; its port goes to $port
    printf '%s' "$1" > "$tmp/scenario.json"
    : > "$tmp/peer_out"
    node "$peer_dir/server.js" --scenario "$tmp/scenario.json" > "$tmp/peer_out" 2>"$tmp/peer_err" &
    peer_pid=$!
    # Node takes a while on a busy machine; a peer that ends first fails the test with its output.
    deadline=$((SECONDS + 60))
    until [ -s "$tmp/peer_out" ]; do
        if ! kill -0 "$peer_pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
            echo "the account peer did not start:" >&2; cat "$tmp/peer_err" >&2; exit 1
        fi
        sleep 0.05
    done
    port=$(python3 -c 'import json,sys; print(json.loads(sys.stdin.readline())["http"])' < "$tmp/peer_out")
}
peer() { curl -sf "http://127.0.0.1:$port/_peer/$1"; }
stop_peer() {  # the request log goes to $1
    peer log > "$1"
    kill "$peer_pid"; wait "$peer_pid" 2>/dev/null
}
session() { "$build/qm-harness" session; }

# Sign-up stores a TOTP secret that the server accepts.
topics='[{"topic_id":7,"table_name":"claude_sessions","database":"lake"}]'
start_peer "{\"token_prefix\":\"qmi-\",\"topics\":$topics}"
out=$(printf '%s\n' "account_set_server_url {\"url\":\"http://127.0.0.1:$port/\"}" "account_get_csrf" \
    'account_signup {"email":"a@example.test","password":"pw-secret","csrfToken":$LAST}' \
    'streaming_install_config' | session 2>"$tmp/err")
peer state > "$tmp/state1"
stop_peer "$tmp/log1"
check "sign-up answers" grep -q '^ok {"success":true' <<<"$out"
secret=$(secret-tool lookup service quillmarsh-intelligence-mfa account a@example.test)
check "keyring holds the secret the peer confirmed" python3 -c '
import json, sys
a = [x for x in json.load(open(sys.argv[1]))["accounts"] if x["email"] == "a@example.test"][0]
sys.exit(not (a["enrolled"] and sys.argv[2] and a["secret"] == sys.argv[2]))' "$tmp/state1" "$secret"
tokens=$(python3 -c 'import json,sys; print(" ".join("-e " + m["token"] for m in json.load(open(sys.argv[1]))["minted"]))' "$tmp/state1")
check "tokens were minted" test -n "$tokens"
check "install answers the credentials path" grep -q "^ok \"$HOME/.sessionferry/credentials.json\"" <<<"$out"
for f in credentials.json config.toml; do
    check "$f is 600" test "$(stat -c %a "$HOME/.sessionferry/$f")" = 600
done
check "tomllib reads config.toml" python3 -c "import tomllib,sys; tomllib.load(open(sys.argv[1],'rb'))" \
    "$HOME/.sessionferry/config.toml"
check "no secret in output or account.json" bash -c \
    "! grep -q -e pw-secret -e '$secret' $tokens <<<'$out' && ! grep -q -e pw-secret -e '$secret' $tokens '$QUILLMARSH_DATA_DIR/account.json' $tmp/err"

# No reachable Secret Service: the sign-up still answers, and enrolment stops before confirming.
start_peer '{}'
printf '{"server_url":"http://127.0.0.1:%s","email":null}' "$port" > "$QUILLMARSH_DATA_DIR/account.json"
out=$(printf '%s\n' account_get_csrf 'account_signup {"email":"b@example.test","password":"pw","csrfToken":$LAST}' |
    DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent session 2>"$tmp/err")
stop_peer "$tmp/log2"
check "sign-up answers without a keyring" grep -q '^ok {"success":true' <<<"$out"
check "one auto-enrol line" test "$(grep -c '^\[account\] auto-enrol TOTP failed (non-fatal): keyring set: ' "$tmp/err")" = 1
check "enrolment was asked for" grep -q 'mfa/enroll/totp' "$tmp/log2"
check "no confirmation sent" bash -c "! grep -q verify-enrollment '$tmp/log2'"

# A plain-http server elsewhere in account.json gets nothing.
start_peer '{}'
printf '{"server_url":"http://0x7f.0.0.1:%s","email":null}' "$port" > "$QUILLMARSH_DATA_DIR/account.json"
out=$(printf '%s\n' 'account_login {"email":"a@example.test","password":"pw","csrfToken":"c"}' | session 2>/dev/null)
stop_peer "$tmp/log3"
check "login refused with the https text" grep -qF 'err "Server URL must use https:// (http:// is only allowed for localhost)."' <<<"$out"
check "the peer got nothing" test "$(cat "$tmp/log3")" = "[]"

# Without the sidecar's files the real sidecar leaves at once and says why.
if [ -x "$build/sessionferry" ]; then
    rm -rf "$HOME/.sessionferry"
    out=$(printf '%s\n' streaming_start 'until 30000 "running":false streaming_status' | session 2>/dev/null)
    check "sidecar ended with 1" grep -q '"last_exit_code":1' <<<"$out"
    check "sidecar not running" grep -q '"running":false' <<<"$out"
    check "its complaint is in the tail" grep -q 'No ingestion tokens configured.' <<<"$out"
else
    echo "skip sidecar checks: $build/sessionferry not built"
fi

exit $((fails > 0))
