#!/bin/sh
# Prints the working folder and the variables named in the arguments.
pwd -P
for name in "$@"; do eval "printf '%s=%s\n' \"$name\" \"\${$name-<unset>}\""; done
