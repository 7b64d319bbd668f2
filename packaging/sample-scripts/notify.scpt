#!/bin/sh
# A sample script: writes the words it was given, one per line, into pellora-notes.txt in the
# home folder, so that arguments with spaces can be seen arriving whole.
for word in "$@"; do
    printf '%s\n' "$word"
done >>"$HOME/pellora-notes.txt"
