#!/bin/sh
trap "" TERM
echo ready >&2
while :; do sleep 0.05; done
