#!/bin/sh
# One line of 20000 characters, then a short one.
head -c 20000 /dev/zero | tr '\0' 'x'
printf '\nshort\n'
