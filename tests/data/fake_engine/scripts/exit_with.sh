#!/bin/sh
# Writes a line to each stream, then exits with $1.
echo "to stdout"
echo "to stderr" >&2
exit "$1"
