#!/bin/sh
# Sends SIGINT to its whole process group, as Ctrl-C at a terminal does.
kill -INT 0
sleep 5
