"""The replicated set-ups' figures against their goals (ha.md), from the
"ha" part of wrenspeak-bench's JSON; bench/report.py calls it.
"""

import os

from report_format import cores, get, goals_table, ms, num, write_keeping_notes

KEYS = ("ha",)

RELAY_RUNS = [
    ("single", "One MariaDB"),
    ("galera", "Galera, 3 nodes behind HAProxy (writes to one node)"),
    ("single_again", "One MariaDB again, after it"),
]


def machine_line(m):
    try:
        usable = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        usable = m["nproc"]
    where = (f"{usable} of the {m['nproc']} cores of the machine (`taskset`)" if usable < m["nproc"]
             else f"`nproc` = {m['nproc']}")
    return (f"- **Machine**: {where}, {m['cpu']}, {m['memory_gib']:.1f} GiB memory, Linux {m['kernel']}; "
            f"the server processes, the databases (the single MariaDB and all three Galera nodes with HAProxy), "
            f"Redis and its Sentinels and the load generator share them")


def secs(v):
    return "–" if v is None else f"{v:.2f} s"


def check_line(c, add):
    if not c:
        return
    add(f"- Acknowledged {num(c.get('acknowledged'))}; stored {num(c.get('stored'))} rows for the recipient; "
        f"stored twice (by `client_id`) {num(c.get('stored_twice'))}; acknowledged and not stored "
        f"{num(c.get('acknowledged_not_stored'))}; stored under another id than acknowledged "
        f"{num(c.get('acknowledged_with_another_id'))}")
    add(f"- A `sync` from 0: {num(c.get('synced'))} messages, "
        f"{'the same ids in the same order as' if c.get('sync_equals_stored_in_order') else '**not** the same ids as'} "
        f"`SELECT id FROM messages WHERE receiver_id = … ORDER BY id`"
        + (f" ({c['sync_error']})" if c.get("sync_error") else ""))


def clients_line(c, add):
    if not c:
        return
    add(f"- The clients: {num(c.get('attempts'))} attempts, {num(c.get('errors'))} answered `error`, "
        f"{num(c.get('silences'))} without an answer within the silence and sent again on a new connection, "
        f"{num(c.get('reconnects'))} reconnections, {num(c.get('given_up'))} given up"
        + (f"; the first error: `{c['first_error']}`" if c.get("first_error") else ""))


def report(doc, out, m, now):
    d = doc["scenarios"]["ha"]
    relay = d.get("relay", {})
    galera = d.get("galera", {})
    nodes = galera.get("nodes", [])
    lines = []
    add = lines.append
    add("# Replicated set-ups: Galera and Redis Sentinel")
    add("")
    add(f"- **Date**: {now} ({doc.get('mode', 'full')} run)")
    add(machine_line(m))
    add(f"- **One MariaDB**: MariaDB {doc.get('mariadb_version', '?')}, "
        f"`innodb_flush_log_at_trx_commit={doc.get('innodb_flush_log_at_trx_commit', '?')}`, buffer pool "
        f"{int(doc.get('innodb_buffer_pool_size', '0')) // 1048576} MiB, redo log "
        f"{int(doc.get('innodb_log_file_size', '0')) // 1048576} MiB")
    if nodes:
        flush = sorted({n.get("innodb_flush_log_at_trx_commit") for n in nodes})
        pool = sorted({int(n.get("innodb_buffer_pool_size") or 0) // 1048576 for n in nodes})
        redo = sorted({int(n.get("innodb_log_file_size") or 0) // 1048576 for n in nodes})
        add(f"- **Galera**: {galera.get('mariadb_version', '?')}, provider {galera.get('wsrep_provider_version', '?')}, "
            f"three nodes on 127.0.0.1 started by `scripts/galera.sh` (deploy/ha/galera-node.cnf.in: rsync state "
            f"transfer, failure detection shortened to a 2 s suspect timeout) behind HAProxy, which sends every "
            f"connection to one writer; set on each node for this run: "
            f"`innodb_flush_log_at_trx_commit={'/'.join(flush)}`, buffer pool {'/'.join(map(str, pool))} MiB, redo log "
            f"{'/'.join(map(str, redo))} MiB (the script's own are 32 MiB and 16 MiB); binary log "
            f"{'/'.join(sorted({n.get('log_bin', '?') for n in nodes}))}, `wsrep_slave_threads` "
            f"{'/'.join(sorted({n.get('wsrep_slave_threads', '?') for n in nodes}))}; started in "
            f"{galera.get('start_s', 0):.0f} s")
    add(f"- **Server**: release build, {doc.get('server_workers_and_pool', '')}; fresh processes for each part; "
        f"`RATE_LIMIT=0` (as in scenario 1); in the failover parts `PRESENCE_SCOPE=contacts` with no contacts")
    add("")
    add("## Goals")
    add("")
    goals_table(d, add)
    add("")
    add("## Direct messages: one MariaDB and the Galera cluster")
    add("")
    single = relay.get("single", {})
    add(f"As scenario 1: {num(single.get('pairs'))} senders, each to a recipient of its own, "
        f"{get(single, 'window', default='?')} messages in flight each, closed loop, durable commits, one server "
        f"process; the cluster through HAProxy, every write certified by all three nodes before its commit returns. "
        f"The Galera nodes run on the same cores as everything else.")
    add("")
    add("| Database | Messages/s | Answer latency p50 / p99 / p99.9 (ms) | Forward latency p50 / p99 / p99.9 (ms) "
        "| Cores used (server / database / generator / other) |")
    add("|---|---|---|---|---|")
    for key, label in RELAY_RUNS:
        cl = get(relay, key, "closed_loop")
        if not cl:
            continue
        add(f"| {label} | {num(cl.get('messages_per_s'))} | {ms(cl.get('sent_latency'))} "
            f"| {ms(cl.get('forward_latency'))} | {cores(cl.get('usage'))} |")
    add("")
    if d.get("galera_not_measured"):
        add(f"The cluster not measured: {d['galera_not_measured']}.")
        add("")
    add(f"Ratio: ×{d.get('galera_vs_single', 0):.2f} of one MariaDB (the mean of its two runs). *Database* cores "
        f"of the Galera run: the writer node only.")
    add("")
    wf = d.get("writer_failover", {})
    add("## The Galera writer killed")
    add("")
    add(f"Two server processes on one Redis (`REDIS_URL`) and the cluster; {num(wf.get('senders'))} senders, half on "
        f"each process, one message in flight each, every one with a `client_id`, sent again under the same one on "
        f"an `error` at once, or on a new connection after 1 s without an answer; all to one recipient. After "
        f"steady sending, `scripts/galera.sh kill` SIGKILLs the writer that `scripts/galera.sh status` names; "
        f"times run from the moment that command has returned (the kill done).")
    add("")
    if wf.get("not_measured"):
        add(f"Not measured: {wf['not_measured']}.")
        add("")
    if wf.get("error"):
        add(f"**Failed**: {wf['error']}")
        add("")
    add(f"- Killed {wf.get('writer_killed', '?')}; the writer then: {wf.get('new_writer', '?')}")
    if wf.get("galera_status_after"):
        add("- `scripts/galera.sh status` at the end: " + "; ".join(
            f"`{line.strip()}`" for line in wf["galera_status_after"].splitlines() if line.strip()))
    add(f"- Before the kill: {num(wf.get('messages_per_s_before'))} messages/s")
    add(f"- **To the first `message_sent` of an attempt made after the kill, on both processes (the later of the "
        f"two): {secs(wf.get('first_message_sent_s'))}** (on either: {secs(wf.get('first_message_sent_any_process_s'))}; "
        f"the first answer of any attempt: {secs(wf.get('first_answer_after_kill_s'))}; the longest pause without an "
        f"acknowledgement: {secs(wf.get('longest_pause_s'))})")
    add(f"- Back to normal (half a second in which the senders on each process got half their rate of before or more) {secs(wf.get('back_to_normal_s'))} "
        f"after the kill; {num(wf.get('acknowledged_during_failover'))} messages acknowledged meanwhile")
    for p in wf.get("per_process", []):
        add(f"- Process {p['process']}: first `message_sent` of an attempt after the kill "
            f"{secs(p.get('first_message_sent_s'))}, {num(p.get('acknowledged_after_kill'))} acknowledged after it, "
            f"{num(p.get('given_up'))} senders gave up (no answer within the time given to finish)")
    if wf.get("not_back_to_normal"):
        add(f"- {wf['not_back_to_normal']}")
    clients_line(wf.get("clients"), add)
    check_line(wf.get("check"), add)
    c = wf.get("check", {})
    if c.get("sync_error_on_process_1"):
        add(f"- The sync on process 1 failed ({c['sync_error_on_process_1']}); the figures above are of a sync on "
            f"process 2")
    add("")
    rf = d.get("redis_failover", {})
    add("## The Redis master killed")
    add("")
    if rf.get("not_measured"):
        add(f"Not measured: {rf['not_measured']}.")
    else:
        add("Two server processes using the Sentinels of `scripts/sentinels.sh` (master, two replicas, three "
            "Sentinels: quorum 2, a master silent for 2 s is down, as deploy/ha documents) through "
            "`REDIS_SENTINELS` and `REDIS_MASTER_NAME`, and the one MariaDB; one user on the first process sends to "
            "one on the second, who reads live, one message in flight, resending as above. "
            "`scripts/sentinels.sh kill-master` SIGKILLs the master; times run from the moment that command has returned.")
        add("")
        if rf.get("error"):
            add(f"**Failed**: {rf['error']}")
            add("")
        add(f"- Master before: {rf.get('master_before', '?')}; after: {rf.get('master_after', '?')}")
        add(f"- Before the kill: {num(rf.get('live_before_kill'))} messages forwarded live across the processes")
        add(f"- **To the first message sent after the kill and forwarded live to the other process: "
            f"{secs(rf.get('first_cross_process_s'))}**; {num(rf.get('acknowledged_during_failover'))} messages "
            f"acknowledged meanwhile (the longest pause without an acknowledgement: {secs(rf.get('longest_pause_s'))})")
        add(f"- Forwarded live in all: {num(rf.get('live_received'))} ({num(rf.get('live_received_twice'))} twice); "
            f"acknowledged and never forwarded live (sent while the route was down; the sync brings them): "
            f"{num(rf.get('acknowledged_not_forwarded_live'))}")
        clients_line(rf.get("clients"), add)
        check_line(rf.get("check"), add)
    if d.get("error"):
        add("")
        add(f"**Failed**: {d['error']}")
    add("")
    add("Raw figures: [ha.json](ha.json). Reproduce with `taskset -c 0,1 bash bench/run.sh --scenarios ha` "
        "(needs `scripts/setup.sh --ha`).")
    write_keeping_notes(os.path.join(out, "ha.md"), lines)


def summary(d, add):
    """The goals, for latest.md."""
    goals_table(d, add)
