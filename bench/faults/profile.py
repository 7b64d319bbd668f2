#!/usr/bin/env python3
"""Prints the page-fault profile of bench/faults/run from `perf script` output.

usage: profile.py FAULTS.txt MARKS

FAULTS.txt: perf script -F comm,pid,time,addr,ip,sym,dso --show-mmap-events of a recording
of the event page-faults with one sample per fault, the faulting address and call chains.
MARKS: two CLOCK_MONOTONIC times, the end of start-up and the end of the first command.
"""
import bisect
import collections
import os
import re
import sys

MMAP = re.compile(r"^\s*(\S+)\s+(\d+)\s+([\d.]+):\s+PERF_RECORD_MMAP2? \d+/\d+: "
                  r"\[0x([0-9a-f]+)\((0x[0-9a-f]+)\).*\]: \S+ (.*)$")
SAMPLE = re.compile(r"^\s*(\S+)\s+(\d+)\s+([\d.]+):\s+([0-9a-f]+)\s")
FRAME = re.compile(r"^\s+([0-9a-f]+)\s+(.*?)\s+\((.*)\)$")

marks = [float(line) for line in open(sys.argv[2])]
service_pid = None
maps = []  # (start, end, file), in the order mapped
samples = []  # (time, address, frames)
current = None
for line in open(sys.argv[1], errors="replace"):
    if not line.strip():
        current = None
        continue
    found = MMAP.match(line)
    if found:
        comm, pid = found.group(1), int(found.group(2))
        if comm == "pellora-server":
            service_pid = service_pid or pid
        if pid == service_pid:
            start = int(found.group(4), 16)
            maps.append((start, start + int(found.group(5), 16), found.group(6).strip()))
        continue
    found = SAMPLE.match(line)
    if found:
        comm, pid = found.group(1), int(found.group(2))
        current = None
        if comm == "pellora-server" and (service_pid is None or pid == service_pid):
            service_pid = pid
            current = [float(found.group(3)), int(found.group(4), 16), []]
            samples.append(current)
        continue
    found = FRAME.match(line)
    # The code that faulted: its user-space frames (the kernel's come first when it faulted
    # copying for a system call).
    if found and current is not None and found.group(3) != "[kernel.kallsyms]":
        current[2].append((found.group(2), os.path.basename(found.group(3))))


def file_of(address):
    # The latest mapping that covers the address.
    for start, end, path in reversed(maps):
        if start <= address < end:
            if path.startswith("/") and not path.startswith("//anon"):
                return os.path.basename(path)
            return "[anon]"
    return "[anon]"


def is_loader(frames):
    return bool(frames) and frames[0][1].startswith("ld-linux")


phases = [("start-up (exec to idle)", lambda t: t < marks[0]),
          ("the first command", lambda t: marks[0] <= t < marks[1])]
for title, inside in phases:
    mine = [s for s in samples if inside(s[0])]
    by_file = collections.Counter(file_of(s[1]) for s in mine)
    by_code = collections.Counter(s[2][0][1] if s[2] else "?" for s in mine)
    print(f"\nPage faults of pellora-server in {title}: {len(mine)}")
    print(f"  {'touched file':<36} {'faults':>6}   {'by code in':<30} {'faults':>6}")
    files = by_file.most_common()
    codes = by_code.most_common()
    for i in range(max(len(files), len(codes))):
        left = f"{files[i][0]:<36} {files[i][1]:>6}" if i < len(files) else " " * 43
        right = f"{codes[i][0]:<30} {codes[i][1]:>6}" if i < len(codes) else ""
        print(f"  {left}   {right}")
    icu = [s for s in mine if file_of(s[1]).startswith("libicu")]
    loader = sum(1 for s in icu if is_loader(s[2]))
    print(f"  ICU: {len(icu)} faults, {loader} of them by the dynamic loader (mapping, "
          "relocating); the others' code (ICU's own constructors and destructors run by the "
          "loader and at exit have no frames to follow):")
    chains = collections.Counter(" < ".join(f"{sym} ({dso})" for sym, dso in s[2][:6])
                                 for s in icu if not is_loader(s[2]))
    for chain, count in chains.most_common(10):
        print(f"    {count:>4}  {chain}")
