#!/bin/sh
# qm-harness dml-route as a user runs it: routing, the multi-group refusal, a cross-group insert whose
# publish fails once, the three statement kinds, "SELECT 1; DELETE ..." and signed commit results.
set -u
X="$1 dml-route"
fail=0
expect() {
  out=$(eval "$2" 2>&1)
  case "$out" in
    *"$3"*) ;;
    *) echo "FAIL $1: wanted [$3] in:"; echo "$out"; fail=1 ;;
  esac
}
expect route "$X route a b k2 c d" "a bucket=3212 group=g3
b bucket=421 group=g2
k2 bucket=4008 group=g1
c bucket=4082 group=g3
d bucket=1907 group=g3"
ins="INSERT INTO t VALUES ('1','a','v'),('2','b','v'),('3','k2','v')"
expect blocked "$X sql --groups 3 \"$ins\"" "handled=true ok=false code=3 commands=0 rows=0 reason=DML plan spans more than one raft group: Multi-Raft table-sharded / cross-group SQL is not enabled"
expect blocked-rows "$X sql --groups 3 \"$ins\"" "rows g1=0 g2=0 g3=0"
expect multi "$X sql --groups 3 --multi-shard \"$ins\"" "ok=true code=0 commands=3 rows=3 reason=
rows g1=1 g2=1 g3=1"
expect publish-retry "$X sql --groups 3 --multi-shard --fail publish:g2:1 \"$ins\"" "ok=true code=0 commands=3 rows=3 reason=
rows g1=1 g2=1 g3=1"
expect kinds "$X sql --groups 3 \"INSERT INTO t VALUES ('4','c','v'),('5','d','v')\" \"UPDATE t SET value = 'w' WHERE shard_key IN ('c','d')\" \"DELETE FROM t WHERE shard_key = 'c'\"" "ok=true code=0 commands=2 rows=2 reason=
rows g1=0 g2=0 g3=2
handled=true ok=true code=0 commands=1 rows=2 reason=
rows g1=0 g2=0 g3=2
handled=true ok=true code=0 commands=1 rows=1 reason=
rows g1=0 g2=0 g3=1"
expect one-statement "$X sql --groups 3 \"INSERT INTO t VALUES ('6','e','v')\" \"SELECT 1; DELETE FROM t WHERE shard_key = 'e'\"" "code=6 commands=0 rows=0 reason=multi-raft DML requires exactly one statement
rows g1=0 g2=0 g3=1"
expect signed "$X commit-result 'ok,applied_index=-1'" "false"
expect index "$X commit-result 'ok,applied_index=42'" "true 42"
[ $fail = 0 ] && echo "route harness checks passed"
exit $fail
