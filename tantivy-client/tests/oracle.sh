#!/bin/sh
# Compares read_tantivy(...) WHERE f with the same WHERE f on the table the index was written
# from, both ways with EXCEPT ALL. Usage: oracle.sh DIR [DUCKDB]. DIR holds the index "i" and the
# database "db" with table t; both are created (100,000 rows) when absent.
set -eu
T=$1
D=${2:-$(dirname "$0")/../../build/tools/duckdb}
if [ ! -e "$T/i/meta.json" ]; then
  "$D" -c "COPY (SELECT range AS id, 'doc ' || range AS body, TIMESTAMP '2024-01-01' + INTERVAL (range) MILLISECOND AS ts FROM range(100000)) TO '$T/i' (FORMAT tantivy, text_fields 'body')" >/dev/null
fi
if [ ! -e "$T/db" ]; then
  "$D" "$T/db" -c "CREATE TABLE t AS SELECT range AS id, 'doc ' || range AS body, TIMESTAMP '2024-01-01' + INTERVAL (range) MILLISECOND AS ts FROM range(100000)"
fi
passed=0
failed=0
while IFS= read -r f; do
  [ -z "$f" ] && continue
  q="SELECT (SELECT count(*) FROM (SELECT * FROM read_tantivy('$T/i') WHERE $f EXCEPT ALL SELECT * FROM t WHERE $f))
          + (SELECT count(*) FROM (SELECT * FROM t WHERE $f EXCEPT ALL SELECT * FROM read_tantivy('$T/i') WHERE $f)),
          (SELECT count(*) FROM t WHERE $f)"
  if out=$("$D" "$T/db" -csv -noheader -c "$q" 2>&1) && [ "${out%%,*}" = 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $f -> $out"
  fi
done <<'CLAUSES'
id BETWEEN 10 AND 12
id = 7
id < 5
id >= 99990
id > 50 AND id < 60
id IN (1, 5, 99999)
id = 7 OR id = 700
id <> 3 AND id < 10
body IS NULL
body IS NOT NULL AND id < 3
body = 'doc 7'
body = 'DOC 7'
body = 'doc'
body LIKE '%oc 1%'
body LIKE 'doc 1%'
body LIKE 'doc 99_'
contains(body, 'c 12')
body > 'doc 99998'
ts > '2024-01-01 00:00:00.5'
ts >= '2024-01-01 00:01:39.990'
ts = '2024-01-01 00:00:00.007'
ts BETWEEN '2024-01-01 00:00:01' AND '2024-01-01 00:00:01.002'
id = 7 OR body LIKE '%99999'
id < 3 OR lower(body) = 'doc 5'
id + 1 = 10
NOT (id >= 5)
id % 10000 = 0 AND ts < '2024-01-01 00:00:50'
body = 'doc 7' AND id = 8
id IS NOT NULL AND id < 2
ts < '2023-12-31'
CLAUSES
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
