#!/usr/bin/env python3
"""Drives one server under test on 127.0.0.1:PORT and prints its figures as JSON.

usage: driver.py NAME PID PORT RECORDER_FILE
"""
import json
import os
import socket
import statistics
import sys
import time

name, pid, port, record = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def children():
    total = zombies = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        for child in open(f"/proc/{pid}/task/{task}/children").read().split():
            total += 1
            try:
                if open(f"/proc/{child}/stat").read().rsplit(")", 1)[1].split()[0] == "Z":
                    zombies += 1
            except OSError:
                pass
    return total, zombies


def recorded(prefix):
    try:
        with open(record) as f:
            return [line.split() for line in f if line.startswith(prefix)]
    except OSError:
        return []


def wait_for(prefix, count, limit):
    deadline = time.time() + limit
    while time.time() < deadline:
        lines = recorded(prefix)
        if len(lines) >= count:
            return lines
        time.sleep(0.01)
    return recorded(prefix)


def connect():
    deadline = time.time() + 10
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port))
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.05)


result = {"name": name}
conn = connect()

# Paced: 500 commands per second on one connection.
sent = {}
start = time.time()
for i in range(1000):
    due = start + i / 500.0
    while time.time() < due:
        time.sleep(max(0.0, due - time.time()))
    tag = f"p{i}"
    sent[tag] = time.time_ns()
    conn.sendall(f"x.scpt {tag}\n".encode())
lines = wait_for("p", 1000, 20)
latencies = sorted((int(ns) - sent[tag]) / 1e6 for tag, ns in lines if tag in sent)
result["paced_launched"] = len(lines)
result["latency_median_ms"] = statistics.median(latencies)
result["latency_p99_ms"] = latencies[int(len(latencies) * 0.99) - 1]

# Blast: 10,000 commands at once on one connection.
time.sleep(0.5)
cpu_before = cpu_seconds()
burst = "".join(f"x.scpt b{i}\n" for i in range(10000)).encode()
peak_zombies = 0
start = time.time()
conn.sendall(burst)
deadline = start + 120
while time.time() < deadline:
    n = len(recorded("b"))
    peak_zombies = max(peak_zombies, children()[1])
    if n >= 10000:
        break
    time.sleep(0.02)
elapsed = time.time() - start
result["blast_launched"] = len(recorded("b"))
result["commands_per_s"] = 10000 / elapsed
result["cpu_ms_per_command"] = (cpu_seconds() - cpu_before) * 1000 / 10000
result["peak_zombies"] = peak_zombies
time.sleep(1)
result["zombies_at_end"] = children()[1]
conn.close()

# Many connections at once (the server runs with a soft limit of 1,024 descriptors).
many = []
for _ in range(1500):
    many.append(socket.create_connection(("127.0.0.1", port)))
for i, c in enumerate(many):
    c.sendall(f"x.scpt c{i}\n".encode())
result["connections_served"] = len(wait_for("c", 1500, 30))
for c in many:
    c.close()

# Idle with one connection open: context switches of the main thread over 10 s.
idle = connect()
time.sleep(1)
def switches():
    # The main thread, which serves the sockets; helper threads of libraries come and go.
    total = 0
    for line in open(f"/proc/{pid}/task/{pid}/status"):
        if "ctxt_switches" in line:
            total += int(line.split()[1])
    return total
before = switches()
time.sleep(10)
result["idle_wakeups_10s"] = switches() - before
idle.close()
for line in open(f"/proc/{pid}/status"):
    if line.startswith("VmHWM"):
        result["peak_rss_kb"] = int(line.split()[1])
print(json.dumps(result))
