"""The push scenarios' figures against their goals (push.md), from the
"push" part of wrenspeak-bench's JSON; bench/report.py calls it.
"""

import os

from report_format import cores, get, goals_table, num, write_keeping_notes
from report_ha import machine_line

KEYS = ("push",)


def fanout_table(d, add):
    add("| Run | Messages acknowledged | Messages/s | Pushes | Pushes/s | Devices pushed twice "
        "| Connections to the push service | Server CPU per message | Server CPU (s) | Cores used |")
    add("|---|---|---|---|---|---|---|---|---|---|")
    for i, r in enumerate(d.get("fanout", [])):
        push = r.get("push")
        add(f"| {i // 2 + 1}: {'with push' if push else 'without push'} | {num(r.get('acknowledged'))} "
            f"| {num(r.get('messages_per_s'))} | {num(r.get('pushes')) if push else '–'} "
            f"| {num(r.get('pushes_per_s')) if push else '–'} | {num(r.get('devices_pushed_twice')) if push else '–'} "
            f"| {num(r.get('push_connections')) if push else '–'} | {num(r.get('server_cpu_us_per_message'))} µs "
            f"| {get(r, 'usage', 'server_cpu_s', default=0):.2f} | {cores(r.get('usage'))} |")


def beside_table(d, add):
    add("| Run | Relay messages/s | Relay forward p99 (ms) | Relay server CPU per message | Fan-out messages "
        "| Pushes | Coalescing: messages / pushes |")
    add("|---|---|---|---|---|---|---|")
    for i, r in enumerate(d.get("beside_relay", [])):
        push = r.get("push")
        coalesced = (f"{num(r.get('coalesced_messages'))} / {num(r.get('coalesced_pushes'))}"
                     if "coalesced_pushes" in r else "–")
        add(f"| {i // 2 + 1}: {'with push' if push else 'without push'} | {num(r.get('relay_messages_per_s'))} "
            f"| {r.get('relay_forward_p99_ms', 0):.1f} | {num(r.get('relay_server_cpu_us_per_message'))} µs "
            f"| {num(r.get('fanout_acknowledged'))} | {num(r.get('pushes')) if push else '–'} | {coalesced} |")


def report(doc, out, m, now):
    d = doc["scenarios"]["push"]
    lines = []
    add = lines.append
    add("# Push: offline devices told that they have mail")
    add("")
    add(f"- **Date**: {now} ({doc.get('mode', 'full')} run)")
    add(machine_line(m).replace("the databases (the single MariaDB and all three Galera nodes with HAProxy), "
                                "Redis and its Sentinels", "the database, the local push service"))
    add(f"- **Database**: MariaDB {doc.get('mariadb_version', '?')}, "
        f"`innodb_flush_log_at_trx_commit={doc.get('innodb_flush_log_at_trx_commit', '?')}`")
    add(f"- **Server**: release build, {doc.get('server_workers_and_pool', '')}; a fresh process for each run; "
        f"`RATE_LIMIT=0`, `PRESENCE_SCOPE=contacts`; with push: Web Push (`PUSH_VAPID_PRIVATE_KEY`, "
        f"`PUSH_VAPID_SUBJECT`), `PUSH_ALLOW_HOSTS=127.0.0.1`, `PUSH_COALESCE` at its default (10 s)")
    add(f"- **Devices**: {num(d.get('devices'))} users with one device each, offline, each with a Web Push "
        f"endpoint at a local push service (HTTP/1.1 on 127.0.0.1 in the load generator, answering every push "
        f"`201 Created`); written to the database before each server starts")
    add(f"- **Load**: {num(d.get('senders'))} connections send one message (128 B body) to each of those users")
    add("")
    add("Each run without push is the same load on a server without the push settings: the goals compare with "
        "the runs without push of the same run.")
    add("")
    add("## Goals")
    add("")
    goals_table(d, add)
    add("")
    add(f"Server CPU per push: {d.get('server_cpu_us_per_push', 0):.0f} µs (the fan-out's server CPU with push "
        f"less without, over the pushes); {num(d.get('pushes_per_s'))} pushes/s (the pushes over the time from "
        f"the first message to the last push).")
    add("")
    add("## Fan-out: one message to each offline device, as fast as the senders go")
    add("")
    fanout_table(d, add)
    add("")
    add("## The relay beside a paced fan-out")
    add("")
    add("Direct messages between online pairs as in scenario 1 (closed loop), while the fan-out's messages go "
        "out at a steady pace over 90 % of the measured window; with push, each of them makes a push. The "
        "coalescing part runs after it on the server with push: many messages to one offline device within the "
        "window.")
    add("")
    beside_table(d, add)
    if d.get("error"):
        add("")
        add(f"**Failed**: {d['error']}")
    add("")
    add("Raw figures: [push.json](push.json). Reproduce with `taskset -c 0,1 bash bench/run.sh --scenarios push`.")
    write_keeping_notes(os.path.join(out, "push.md"), lines)


def summary(d, add):
    """The goals, for latest.md."""
    goals_table(d, add)
