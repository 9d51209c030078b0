#!/bin/sh
echo "No ingestion tokens configured." >&2
echo "Run sessionferry setup first." >&2
exit 1
