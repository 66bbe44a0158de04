#!/bin/sh
# Starts a grandchild that would outlive us, records its pid in $1, then hangs.
sleep 60 &
echo $! > "$1"
echo "started"
sleep 60
