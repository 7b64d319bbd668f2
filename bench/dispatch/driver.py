#!/usr/bin/env python3
"""Drives one server under test on 127.0.0.1:PORT and prints its figures as one JSON line.

usage: driver.py NAME MODE PID PORT RECORDER_FILE IDLE_SECONDS

MODE says how a command reaches the server:
  stream  lines "x.scpt TAG\\n" on one TCP connection (pellora-server, the minimal server)
  http    "GET /hooks/run?tag=TAG" requests on one keep-alive connection (webhook)
  conn    one connection per command carrying one line, which the server hands to the started
          program (socat, xinetd: that is how they work)
IDLE_SECONDS > 0 also counts the context switches of the server's main thread while one
connection stays open and nothing is sent.

With PERF_DIR set, the server's CPU is sampled with perf (DWARF call graphs) over the paced
commands and over the blast, into PERF_DIR/NAME-paced.data and PERF_DIR/NAME-blast.data (the
figures of such a round carry perf's own cost).

With JOURNALD_PID set (the server logs to that journald), the journal's CPU time per command is
counted too, once it has taken everything sent, and the entries it holds at the end.

Page faults of the first command: its minor and major faults, and by mapped file the resident
pages it added (from /proc/PID/smaps before and after it: the pages it touched for the first
time, with the kernel's fault-around). Those of start-up are bench/faults/run's: the counters
here also hold what the programs before the server's exec took.

Memory: resident (VmRSS) and proportional (Pss, shared pages divided among their users) sizes
once the server accepts and before the first command ("idle"), the high-water mark of the
resident size and the Pss right after the blast ("peak"); for every mapped file (and the
anonymous memory, "[anon]") its Rss and Pss at both moments, from /proc/PID/smaps; the threads
and their names.
"""
import json
import os
import resource
import selectors
import socket
import statistics
import subprocess
import sys
import threading
import time

name, mode, pid, port, record = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), \
    sys.argv[5]
idle_seconds = float(sys.argv[6])
journald = int(os.environ["JOURNALD_PID"]) if os.environ.get("JOURNALD_PID") else None
TICK = os.sysconf("SC_CLK_TCK")
ADDRESS = ("127.0.0.1", port)
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


perf_dir = os.environ.get("PERF_DIR")


def perf_start(phase):
    """Starts sampling the server for one phase; None without PERF_DIR."""
    if not perf_dir:
        return None
    label = name.replace("/", "-").replace("@", "-")
    recording = subprocess.Popen(
        ["perf", "record", "-q", "--no-inherit", "-F", "4000", "--call-graph", "dwarf,16384",
         "-p", str(pid), "-o", f"{perf_dir}/{label}-{phase}.data"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)  # perf attaches
    return recording


def perf_stop(recording):
    if recording:
        recording.send_signal(2)
        recording.wait()


def run_time(process):
    """The run time of a process's threads from schedstat, to the nanosecond."""
    total = 0
    for task in os.listdir(f"/proc/{process}/task"):
        try:
            total += int(open(f"/proc/{process}/task/{task}/schedstat").read().split()[0]) / 1e9
        except OSError:
            pass
    return total


def journald_seconds():
    """The journal's run time once it has taken what was sent: it stops growing."""
    if journald is None:
        return 0
    last = run_time(journald)
    while True:
        time.sleep(0.2)
        now = run_time(journald)
        if now == last:
            return now
        last = now


def faults():
    """Minor and major page faults of the server so far."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(fields[7]), int(fields[9])


def cpu_seconds():
    """CPU time of the server itself (its threads' run time from schedstat, to the nanosecond),
    and with its reaped descendants (the recorder included; clock ticks)."""
    own = run_time(pid)
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return own, own + (int(fields[13]) + int(fields[14])) / TICK


def status_field(field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def rollup_kb(*fields):
    """The sum of the given fields of /proc/PID/smaps_rollup."""
    total = 0
    for line in open(f"/proc/{pid}/smaps_rollup"):
        if line.split(":")[0] in fields:
            total += int(line.split()[1])
    return total


def pss_kb():
    return rollup_kb("Pss")


def private_kb():
    """Pages of this process alone (its unique set)."""
    return rollup_kb("Private_Clean", "Private_Dirty")


def mappings():
    """{file: [Rss kB, Pss kB]} over every mapping; anonymous ones (heap, stacks) as "[anon]"."""
    by_file = {}
    current = "[anon]"
    for line in open(f"/proc/{pid}/smaps"):
        fields = line.split()
        if not fields:
            continue
        if not fields[0].endswith(":"):
            # A mapping's header: address perms offset device inode [path]
            path = " ".join(fields[5:]) if len(fields) > 5 else ""
            current = path if path.startswith("/") else "[anon]"
            by_file.setdefault(current, [0, 0])
        elif fields[0] == "Rss:":
            by_file[current][0] += int(fields[1])
        elif fields[0] == "Pss:":
            by_file[current][1] += int(fields[1])
    return by_file


def threads():
    names = []
    for task in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
        try:
            names.append(open(f"/proc/{pid}/task/{task}/comm").read().strip())
        except OSError:
            pass
    return names


def zombies():
    count = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        for child in open(f"/proc/{pid}/task/{task}/children").read().split():
            try:
                if open(f"/proc/{child}/stat").read().rsplit(")", 1)[1].split()[0] == "Z":
                    count += 1
            except OSError:
                pass
    return count


def recorded(prefix):
    try:
        with open(record) as f:
            return [line.split() for line in f if line.startswith(prefix)]
    except OSError:
        return []


def wait_for(prefix, count, limit, watch=None):
    deadline = time.time() + limit
    while time.time() < deadline:
        if watch:
            watch()
        lines = recorded(prefix)
        if len(lines) >= count:
            return lines
        time.sleep(0.01)
    return recorded(prefix)


def connect():
    deadline = time.time() + 10
    while True:
        try:
            return socket.create_connection(ADDRESS)
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.05)


def message(tag):
    if mode == "http":
        return f"GET /hooks/run?tag={tag} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    return f"x.scpt {tag}\n".encode()


class Drain(threading.Thread):
    """Reads and drops whatever the server answers on a connection (HTTP responses)."""

    def __init__(self, conn):
        super().__init__(daemon=True)
        self.conn = conn
        self.start()

    def run(self):
        try:
            while self.conn.recv(65536):
                pass
        except OSError:
            pass


class ConnectionPerCommand:
    """Connect, send one line, wait until the server closes (its program has ended), close."""

    def __init__(self, in_flight):
        self.selector = selectors.DefaultSelector()
        self.in_flight = in_flight

    def send(self, tag, sent=None):
        while len(self.selector.get_map()) >= self.in_flight:
            self.pump(0.01)
        if sent is not None:
            sent[tag] = time.time_ns()
        conn = socket.create_connection(ADDRESS)
        conn.sendall(message(tag))
        conn.setblocking(False)
        self.selector.register(conn, selectors.EVENT_READ)

    def pump(self, timeout):
        for key, _ in self.selector.select(timeout):
            try:
                data = key.fileobj.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                self.selector.unregister(key.fileobj)
                key.fileobj.close()

    def finish(self, limit):
        deadline = time.time() + limit
        while self.selector.get_map() and time.time() < deadline:
            self.pump(0.05)


result = {"name": name, "mode": mode}
stream = None if mode == "conn" else connect()
if mode == "http":
    Drain(stream)
pool = ConnectionPerCommand(in_flight=64) if mode == "conn" else None
if pool:
    # The server is up once it accepts.
    connect().close()

# Idle: up and accepting, nothing run yet.
time.sleep(0.5)
result["idle_rss_kb"] = status_field("VmRSS")
result["idle_pss_kb"] = pss_kb()
result["idle_private_kb"] = private_kb()
result["idle_mappings"] = mappings()
result["threads"] = threads()

# One command: the pages it touches first.
before = faults()
stream_or_new = stream or socket.create_connection(ADDRESS)
stream_or_new.sendall(message("first"))
wait_for("first", 1, 10)
time.sleep(0.2)
if stream is None:
    stream_or_new.close()
    time.sleep(0.2)
after = faults()
result["first_command_faults"] = [a - b for a, b in zip(after, before)]
result["first_command_mappings"] = mappings()

# Paced: 500 commands per second.
sent = {}
perf = perf_start("paced")
journald_before = journald_seconds()
paced_own_before, _ = cpu_seconds()
start = time.time()
for i in range(1000):
    due = start + i / 500.0
    while time.time() < due:
        if pool:
            pool.pump(max(0.0, due - time.time()))
        else:
            time.sleep(max(0.0, due - time.time()))
    tag = f"p{i}"
    if pool:
        pool.send(tag, sent)
    else:
        sent[tag] = time.time_ns()
        stream.sendall(message(tag))
lines = wait_for("p", 1000, 20, pool and (lambda: pool.pump(0)))
latencies = sorted((int(ns) - sent[tag]) / 1e6 for tag, ns in lines if tag in sent)
if pool:
    pool.finish(10)
time.sleep(0.3)
paced_own_after, _ = cpu_seconds()
result["paced_cpu_ms_per_command"] = (paced_own_after - paced_own_before) * 1000 / 1000
journald_after = journald_seconds()
perf_stop(perf)
result["paced_journald_ms_per_command"] = (journald_after - journald_before) * 1000 / 1000
result["paced_launched"] = len(lines)
result["latency_median_ms"] = statistics.median(latencies)
result["latency_p99_ms"] = latencies[max(0, int(len(latencies) * 0.99) - 1)]

# Blast: 10,000 commands at once.
time.sleep(0.5)
perf = perf_start("blast")
journald_before = journald_seconds()
own_before, tree_before = cpu_seconds()
peak_zombies = 0


def watch():
    global peak_zombies
    peak_zombies = max(peak_zombies, zombies())


start = time.time()
if pool:
    for i in range(10000):
        pool.send(f"b{i}")
        if i % 100 == 0:
            watch()
else:
    stream.sendall(b"".join(message(f"b{i}") for i in range(10000)))
blast = wait_for("b", 10000, 60, lambda: (watch(), pool and pool.pump(0)))
elapsed = time.time() - start
if pool:
    pool.finish(10)
time.sleep(0.3)
own_after, tree_after = cpu_seconds()
result["blast_launched"] = len(blast)
result["commands_per_s"] = 10000 / elapsed
result["cpu_ms_per_command"] = (own_after - own_before) * 1000 / 10000
result["journald_ms_per_command"] = (journald_seconds() - journald_before) * 1000 / 10000
result["tree_cpu_ms_per_command"] = (tree_after - tree_before) * 1000 / 10000
perf_stop(perf)
result["peak_zombies"] = peak_zombies
result["blast_rss_kb"] = status_field("VmHWM")
result["blast_pss_kb"] = pss_kb()
result["blast_private_kb"] = private_kb()
result["blast_mappings"] = mappings()
result["blast_threads"] = len(threads())
time.sleep(1)
result["zombies_at_end"] = zombies()
if stream:
    stream.close()

# 1,500 connections at once (the server runs with a soft limit of 1,024 descriptors).
many = [socket.create_connection(ADDRESS) for _ in range(1500)]
for i, conn in enumerate(many):
    conn.sendall(message(f"c{i}"))
result["connections_served"] = len(wait_for("c", 1500, 30))
for conn in many:
    conn.close()
time.sleep(1)
result["zombies_after_connections"] = zombies()

if idle_seconds > 0:
    idle = connect()
    time.sleep(1)

    def switches():
        # The main thread serves the sockets; helper threads of libraries come and go. Each
        # voluntary switch is a sleep that ended in a wakeup; an involuntary one is the thread
        # put aside while it ran (another thread it woke took its core).
        counts = {}
        for line in open(f"/proc/{pid}/task/{pid}/status"):
            if "ctxt_switches" in line:
                counts[line.split(":")[0]] = int(line.split()[1])
        return counts

    before = switches()
    time.sleep(idle_seconds)
    after = switches()
    result["idle_wakeups"] = after["voluntary_ctxt_switches"] - before["voluntary_ctxt_switches"]
    result["idle_preemptions"] = (after["nonvoluntary_ctxt_switches"]
                                  - before["nonvoluntary_ctxt_switches"])
    result["idle_seconds"] = idle_seconds
    idle.close()
for line in open(f"/proc/{pid}/status"):
    if line.startswith("VmHWM"):
        result["peak_rss_kb"] = int(line.split()[1])
    if line.startswith("VmRSS"):
        result["rss_kb"] = int(line.split()[1])
if journald is not None:
    journald_seconds()
    out = subprocess.run(["journalctl", "-D", "/run/log/journal", "--no-pager", "-q", "-o", "cat"],
                         capture_output=True, text=True).stdout
    result["journal_entries"] = out.count("\n")
print(json.dumps(result), flush=True)
