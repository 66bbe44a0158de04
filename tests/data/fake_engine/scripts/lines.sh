#!/bin/sh
# Mixed output: CRLF ends, a redrawn progress line, colours, a blank line, an unfinished last line.
printf 'a\r\n'
printf '\n'
printf '10%%\r50%%\r100%%\n'
printf '\033[1;32mgreen\033[0m text\n'
printf 'err line\r\n' >&2
printf '   \n' >&2
printf 'tail without end'
