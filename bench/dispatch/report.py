#!/usr/bin/env python3
"""Prints the dispatch benchmark's table from the drivers' JSON lines.

usage: report.py RESULTS.jsonl FLOOR.json CPUS

Every figure is the median over the rounds; a ratio is the median of the per-round ratios
against the minimal server (the limit) of the same round. When the rounds hold the limit with
the service's journal work ("minimal/journal", the floor), a second table gives the ratios of
every server under the journal against it.
"""
import json
import os
import re
import statistics
import subprocess
import sys

rows = [json.loads(line) for line in open(sys.argv[1])]
try:
    floor = json.load(open(sys.argv[2]))["results"][0]["median"] * 1000
except (OSError, KeyError, IndexError, ValueError):
    floor = None
cpus = sys.argv[3]

names = []
for row in rows:
    if row["name"] not in names:
        names.append(row["name"])
pellora = [n for n in names if n.startswith("pellora")]
floors = [n for n in ("minimal/journal",) if n in names]
order = ["minimal"] + floors + pellora + [n for n in ("webhook", "socat", "xinetd") if n in names]
by = {n: {r["round"]: r for r in rows if r["name"] == n} for n in order}
rounds = sorted(by["minimal"])
med = statistics.median


def value(name, key, index=None):
    return med(by[name][k][key] if index is None else by[name][k][key][index]
               for k in rounds if k in by[name])


def has(name, key):
    return all(key in r and r[key] is not None for r in by[name].values())


def commands_sent(name):
    # The first command, 1,000 paced, 10,000 in the blast and one per connection of 1,500.
    return 1 + 1000 + 10000 + 1500


def ratio(name, key, against="minimal"):
    ratios = [by[name][k][key] / by[against][k][key] for k in rounds
              if k in by[name] and k in by[against] and by[against][k][key] > 0]
    return med(ratios) if ratios else float("nan")


def cell(name, key, scale, unit, digits=0):
    return f"{value(name, key) * scale:,.{digits}f} {unit} ({ratio(name, key):.2f})"


title = {"minimal": "limit (C)", "minimal/journal": "limit+journal (C)",
         "socat": "socat+recorder"}
print()
print(f"Dispatch benchmark: {len(rounds)} interleaved rounds, fresh server each round, "
      + (f"servers and load generator pinned to CPUs {cpus}." if cpus else "unpinned."))
print("Cells: median over the rounds (median of the per-round ratios to the limit).")
print("Server CPU: run time of the server's threads (schedstat); with children: plus the "
      "CPU of its reaped descendants (clock ticks).")
print("Memory: RSS at idle and the high-water mark at the peak; PSS shares each shared page "
      "among the processes mapping it (so it moves with what else runs); own: pages of this "
      "process alone.")
if floor is not None:
    print(f"Recorder start alone (hyperfine, median): {floor * 1000:.0f} µs")
print("webhook: HTTP requests on one keep-alive connection; socat, xinetd: one connection per "
      "command, handed to the program (their per-command work is in children, not in 'server "
      "CPU').")
print()
table = [
    ("latency p50 at 500 cmd/s", lambda n: cell(n, "latency_median_ms", 1000, "µs")),
    ("latency p99 at 500 cmd/s", lambda n: cell(n, "latency_p99_ms", 1000, "µs")),
    ("server CPU per command at 500/s", lambda n: cell(n, "paced_cpu_ms_per_command", 1000, "µs")),
    ("10k blast on one connection", lambda n: cell(n, "commands_per_s", 1, "/s")),
    ("  launched (worst round)",
     lambda n: f"{min(r['blast_launched'] for r in by[n].values()):,}"),
    ("server CPU per command in the blast", lambda n: cell(n, "cpu_ms_per_command", 1000, "µs")),
    ("  with children", lambda n: cell(n, "tree_cpu_ms_per_command", 1000, "µs")),
    ("journald CPU per command at 500/s / blast",
     lambda n: f"{value(n, 'paced_journald_ms_per_command') * 1000:,.0f} / "
               f"{value(n, 'journald_ms_per_command') * 1000:,.0f} µs"
     if has(n, "journald_ms_per_command") else "-"),
    ("journal entries per command",
     lambda n: f"{value(n, 'journal_entries') / commands_sent(n):.2f}"
     if has(n, "journal_entries") else "-"),
    ("resident memory idle: RSS / PSS / own (MiB)",
     lambda n: f"{value(n, 'idle_rss_kb') / 1024:.1f} / {value(n, 'idle_pss_kb') / 1024:.1f} / "
               f"{value(n, 'idle_private_kb') / 1024:.1f} MiB"),
    ("at the blast's peak: RSS / PSS / own (MiB)",
     lambda n: f"{value(n, 'blast_rss_kb') / 1024:.1f} / {value(n, 'blast_pss_kb') / 1024:.1f} / "
               f"{value(n, 'blast_private_kb') / 1024:.1f} MiB"),
    ("page faults of the first command: minor / major",
     lambda n: f"{value(n, 'first_command_faults', 0):,.0f} / "
               f"{value(n, 'first_command_faults', 1):,.0f}"),
    ("threads idle / after the blast",
     lambda n: f"{len(by[n][rounds[-1]]['threads'])} / {by[n][rounds[-1]]['blast_threads']}"),
    ("zombies: peak / at end",
     lambda n: f"{max(r['peak_zombies'] for r in by[n].values())} / "
               f"{max(max(r['zombies_at_end'], r['zombies_after_connections']) for r in by[n].values())}"),
    ("1,500 connections (soft limit 1,024)",
     lambda n: f"{min(r['connections_served'] for r in by[n].values()):,}"),
]
widths = [max(len(label) for label, _ in table)] + [
    max(len(title.get(n, n)), max(len(f(n)) for _, f in table)) for n in order]
print("  ".join([" " * widths[0]] + [title.get(n, n).rjust(w) for n, w in zip(order, widths[1:])]))
for label, f in table:
    print("  ".join([label.ljust(widths[0])] + [f(n).rjust(w) for n, w in zip(order, widths[1:])]))

if floors:
    floor_name = floors[0]
    against = [floor_name] + [n for n in pellora if n.endswith("/journal")]
    print()
    print("Against the floor: the limit with the service's journal work (seven entries, a pipe "
          "per run, reaped on SIGCHLD); median of the per-round ratios to it.")
    floor_table = [
        ("latency p50 at 500 cmd/s", "latency_median_ms"),
        ("latency p99 at 500 cmd/s", "latency_p99_ms"),
        ("server CPU per command at 500/s", "paced_cpu_ms_per_command"),
        ("10k blast on one connection", "commands_per_s"),
        ("server CPU per command in the blast", "cpu_ms_per_command"),
        ("journald CPU per command at 500/s", "paced_journald_ms_per_command"),
        ("journald CPU per command in the blast", "journald_ms_per_command"),
    ]
    floor_widths = [max(len(label) for label, _ in floor_table)] + [
        max(len(title.get(n, n)), 8) for n in against]
    print("  ".join([" " * floor_widths[0]]
                    + [title.get(n, n).rjust(w) for n, w in zip(against, floor_widths[1:])]))
    for label, key in floor_table:
        print("  ".join([label.ljust(floor_widths[0])]
                        + [f"{ratio(n, key, floor_name):.2f}".rjust(w) if has(n, key) else
                           "-".rjust(w) for n, w in zip(against, floor_widths[1:])]))

for name in pellora:
    last = by[name][rounds[-1]]
    print()
    print(f"{name}: threads {', '.join(last['threads'])}")
    print(f"{name}: memory by mapped file, median over the rounds (kB)")
    files = set()
    for r in by[name].values():
        files.update(r["idle_mappings"])
        files.update(r["blast_mappings"])

    def per_file(moment, path, index):
        return med(r[moment].get(path, [0, 0])[index] for r in by[name].values())

    listing = sorted(files, key=lambda p: -per_file("idle_mappings", p, 0))
    # "1st cmd": the resident kB the first command added to the file's pages.
    print(f"  {'file':<44} {'idle Rss':>8} {'Pss':>6} {'1st cmd':>7} {'peak Rss':>8} {'Pss':>6}")
    rest = [0, 0, 0, 0, 0]
    for path in listing:
        figures = [per_file("idle_mappings", path, 0), per_file("idle_mappings", path, 1),
                   med(r["first_command_mappings"].get(path, [0, 0])[0]
                       - r["idle_mappings"].get(path, [0, 0])[0] for r in by[name].values()),
                   per_file("blast_mappings", path, 0), per_file("blast_mappings", path, 1)]
        if figures[0] < 100 and figures[3] < 100 and figures[2] < 40:
            rest = [a + b for a, b in zip(rest, figures)]
            continue
        shown = os.path.basename(path) if path.startswith("/") else path
        print(f"  {shown:<44} {figures[0]:>8.0f} {figures[1]:>6.0f} {figures[2]:>7.0f} "
              f"{figures[3]:>8.0f} {figures[4]:>6.0f}")
    print(f"  {'(the rest)':<44} {rest[0]:>8.0f} {rest[1]:>6.0f} {rest[2]:>7.0f} "
          f"{rest[3]:>8.0f} {rest[4]:>6.0f}")



def loaded_by(paths):
    """The shared objects the given ones load (ldd), themselves included, as real paths."""
    found = set()
    for path in paths:
        found.add(os.path.realpath(path))
        listing = subprocess.run(["ldd", path], capture_output=True, text=True).stdout
        for line in listing.splitlines():
            target = re.search(r"=> (\S+) \(", line)
            if target:
                found.add(os.path.realpath(target.group(1)))
    return found


def qt_share(name):
    """Resident kB idle and at the blast's end: in all, of Qt and what only Qt loads, and of the
    libraries a service without Qt would load instead for the same work: the program's other
    needs, and libsystemd for its bus (sd-bus), which Qt D-Bus's libdbus loads here too."""
    rows = list(by[name].values())
    libraries = [p for p in rows[0]["idle_mappings"] if p.startswith("/") and ".so" in p]
    program = next((p for p in rows[0]["idle_mappings"] if p.endswith("/pellora-server")), None)
    if program is None:
        return None
    needed = subprocess.run(["readelf", "-d", program], capture_output=True, text=True).stdout
    direct = re.findall(r"\(NEEDED\).*\[(.*)\]", needed)
    others = [p for p in libraries
              if not os.path.basename(p).startswith("libQt6")
              and any(os.path.basename(p).startswith(d.split(".so")[0] + ".so") for d in direct)]
    kept = loaded_by(others)
    qt_only = [p for p in libraries if os.path.realpath(p) not in kept]
    bus = [p for p in libraries if os.path.basename(p).startswith("libsystemd.so")]
    instead = [p for p in qt_only if os.path.realpath(p) in loaded_by(bus)]
    figures = []
    for moment in ("idle_mappings", "blast_mappings"):
        def total(paths=None):
            return med(sum(v[0] for p, v in r[moment].items() if paths is None or p in paths)
                       for r in rows)
        figures.append((total(), total(set(qt_only)), total(set(instead))))
    return qt_only, figures


for name in [n for n in pellora if "@" not in n]:
    share = qt_share(name)
    if share is None:
        continue
    qt_only, figures = share
    print()
    print(f"{name}: Qt and what only it loads ({len(qt_only)} libraries: "
          f"{', '.join(sorted(os.path.basename(p).split('.so')[0] for p in qt_only))})")
    for (total, qt, instead), moment in zip(figures, ("idle", "at the blast's end")):
        print(f"  {moment}: {total / 1024:.1f} MiB resident, of it {qt / 1024:.1f} MiB Qt's; "
              f"without Qt, with sd-bus's libraries instead ({instead / 1024:.1f} MiB of those): "
              f"{(total - qt + instead) / 1024:.1f} MiB")

for name in pellora:
    service = list(by[name].values())
    idle = [r for r in service if "idle_wakeups" in r]
    threads = max(len(r["threads"]) for r in service)
    checks = [
        ("server CPU per command in the blast <= 1.2x the limit",
         ratio(name, "cpu_ms_per_command") <= 1.2, f"{ratio(name, 'cpu_ms_per_command'):.2f}x"),
        ("server CPU per command at 500/s <= 1.3x the limit",
         ratio(name, "paced_cpu_ms_per_command") <= 1.3,
         f"{ratio(name, 'paced_cpu_ms_per_command'):.2f}x"),
        ("blast >= 0.95x the limit", ratio(name, "commands_per_s") >= 0.95,
         f"{ratio(name, 'commands_per_s'):.2f}x"),
        ("latency p50 <= 1.05x the limit", ratio(name, "latency_median_ms") <= 1.05,
         f"{ratio(name, 'latency_median_ms'):.2f}x"),
        ("latency p99 <= 1.3x the limit", ratio(name, "latency_p99_ms") <= 1.3,
         f"{ratio(name, 'latency_p99_ms'):.2f}x"),
        ("idle RSS <= 10 MiB", value(name, "idle_rss_kb") <= 10 * 1024,
         f"{value(name, 'idle_rss_kb') / 1024:.1f} MiB, PSS "
         f"{value(name, 'idle_pss_kb') / 1024:.1f} MiB"),
        ("RSS at the blast's peak <= 11 MiB", value(name, "blast_rss_kb") <= 11 * 1024,
         f"{value(name, 'blast_rss_kb') / 1024:.1f} MiB, PSS "
         f"{value(name, 'blast_pss_kb') / 1024:.1f} MiB"),
        ("at most one thread besides the main one", threads <= 2, f"{threads} threads"),
        ("all 10,000 commands launched, every round",
         all(r["blast_launched"] == 10000 for r in service),
         f"min {min(r['blast_launched'] for r in service)}"),
        ("no zombie at the end",
         all(r["zombies_at_end"] == 0 and r["zombies_after_connections"] == 0 for r in service),
         ""),
        ("1,500 connections served at a soft limit of 1,024",
         all(r["connections_served"] == 1500 for r in service),
         f"min {min(r['connections_served'] for r in service)}"),
    ]
    if idle:
        # The keepalive timer of the Corvane link fires every 30 s while the listener runs;
        # those ticks are the only wakeups allowed.
        ticks = int(idle[0]["idle_seconds"] // 30)
        checks.append((f"no wakeup of the main thread in {idle[0]['idle_seconds']:.0f} s idle "
                       f"beyond the {ticks} keepalive ticks", idle[0]["idle_wakeups"] <= ticks,
                       f"{idle[0]['idle_wakeups']} wakeups, "
                       f"{idle[0].get('idle_preemptions', 0)} preemptions while running"))
    print()
    print(f"{name}:")
    for text, ok, figure in checks:
        print(f"  [{'met' if ok else 'NOT met'}] {text} {('(' + figure + ')') if figure else ''}")
