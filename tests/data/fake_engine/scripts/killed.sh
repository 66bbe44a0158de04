#!/bin/sh
# Ends itself with the signal named in $1.
echo "before"
kill -"$1" $$
sleep 5
