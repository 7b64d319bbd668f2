# shellcheck shell=bash
# A journald of its own for a benchmark, as a user's service meets it: sourced by bench/*/run.
# Call bench_enter_private_mounts "$0" "$@" first thing: it runs the script again in a private
# mount namespace (needs root), where /run and /var/log/journal are fresh tmpfs mounts, so
# that nothing reaches the machine's own journal.

# Runs the calling script again in a mount namespace of its own, unless it runs in one already.
bench_enter_private_mounts() {
    [ -z "${PELLORA_BENCH_NAMESPACE:-}" ] || return 0
    [ "$(id -u)" -eq 0 ] || { echo "needs root for a journald of its own" >&2; exit 1; }
    exec unshare -m --propagation private env PELLORA_BENCH_NAMESPACE=1 "$@"
}

# Mounts the journal's folders and its configuration (volatile, no rate limit: a blast's
# entries are all kept). WORK is a folder for the configuration file.
bench_prepare_journal_mounts() {
    local work="$1"
    mount -t tmpfs tmpfs /run
    mkdir -p /run/systemd/journal /run/log /var/log/journal
    mount -t tmpfs tmpfs /var/log/journal
    printf '[Journal]\nStorage=volatile\nReadKMsg=no\nForwardToSyslog=no\nRateLimitBurst=0\n' \
        >"$work/journald.conf"
    mount --bind "$work/journald.conf" /etc/systemd/journald.conf
}

# Starts a fresh journald (with an empty journal) under the given command prefix (e.g. taskset)
# and sets BENCH_JOURNALD to its PID once it takes streams.
bench_start_journald() {
    rm -rf /run/log/journal/* /run/systemd/journal/*
    "$@" /lib/systemd/systemd-journald >/dev/null 2>&1 &
    BENCH_JOURNALD=$!
    for _ in $(seq 200); do [ -S /run/systemd/journal/stdout ] && return 0; sleep 0.05; done
    echo "journald did not start" >&2
    return 1
}

bench_stop_journald() {
    [ -n "${BENCH_JOURNALD:-}" ] || return 0
    kill "$BENCH_JOURNALD" 2>/dev/null || true
    wait "$BENCH_JOURNALD" 2>/dev/null || true
    BENCH_JOURNALD=""
}

# The native entries in the journal (every entry, whoever sent it).
bench_journal_entries() {
    journalctl -D /run/log/journal --no-pager -q -o cat 2>/dev/null | wc -l
}

# Execs COMMAND... with standard output and error a stream of the journal, as systemd starts a
# service: the stream header names IDENTIFIER, and JOURNAL_STREAM names the stream. A command
# that clears the environment (env -i) clears that variable too: such a caller runs
# "env -i ... python3 $BENCH_UNDER_JOURNAL IDENTIFIER COMMAND..." instead.
BENCH_UNDER_JOURNAL="$(dirname "${BASH_SOURCE[0]}")/under_journal.py"
bench_exec_under_journal() {
    exec python3 "$BENCH_UNDER_JOURNAL" "$@"
}
