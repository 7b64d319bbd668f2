#!/usr/bin/env python3
"""Runs a command as systemd starts a service: its standard output and error a stream of the
journal, whose header names IDENTIFIER, and JOURNAL_STREAM naming that stream, so that the
service knows it is under the journal.

usage: under_journal.py IDENTIFIER COMMAND...

Run it after any `env -i` of the caller's: the variable it sets must reach the service.
"""
import os
import socket
import sys

stream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
stream.connect("/run/systemd/journal/stdout")
stream.sendall(sys.argv[1].encode() + b"\n\n6\n1\n0\n0\n0\n")
os.dup2(stream.fileno(), 1)
os.dup2(stream.fileno(), 2)
info = os.fstat(2)
os.environ["JOURNAL_STREAM"] = "%d:%d" % (info.st_dev, info.st_ino)
os.execvp(sys.argv[2], sys.argv[2:])
