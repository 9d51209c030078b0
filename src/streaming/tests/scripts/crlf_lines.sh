#!/bin/sh
i=1
while [ $i -le 25 ]; do printf "line %d\r\n" $i >&2; i=$((i+1)); done
exec sleep 30
