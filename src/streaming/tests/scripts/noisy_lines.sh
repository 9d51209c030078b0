#!/bin/sh
head -c 1048576 /dev/zero | tr "\\0" a >&2
echo >&2
printf "\\377\\376 ok\\n" >&2
echo after >&2
exec sleep 30
