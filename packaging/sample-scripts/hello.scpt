#!/bin/sh
# A sample script: says hello, with the words it was given, in the log and in a file beside
# the scripts folder, so that you can see it ran.
message="Hello from Pellora${*:+: $*}"
echo "$message"
printf '%s %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$message" >>"$HOME/pellora-hello.txt"
