"""The device scenarios' figures against their goals (devices.md), from the
"devices" part of wrenspeak-bench's JSON; bench/report.py calls it.
"""

import os

from report_format import cores, get, goals_table, ms, num, per_unit, write_keeping_notes

KEYS = ("devices",)

RUNS = [
    ("plain", "Plain messages, the recipient on one connection without a device"),
    ("copies", "Messages with a copy per device, the recipient's devices all connected"),
    ("to_devices", "Messages without copies to the same devices (one body for all)"),
    ("plain_again", "Plain messages again, after them"),
]


def machine_line(m):
    try:
        usable = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        usable = m["nproc"]
    where = (f"{usable} of the {m['nproc']} cores of the machine (`taskset`)" if usable < m["nproc"]
             else f"`nproc` = {m['nproc']}")
    return (f"- **Machine**: {where}, {m['cpu']}, {m['memory_gib']:.1f} GiB memory, Linux {m['kernel']}; "
            f"server, database and load generator share them")


def delivery_table(d, add):
    add("| Run | Messages/s | Deliveries/s | Forward latency p50 / p99 / p99.9 (ms) | Server CPU per message "
        "| Server CPU per delivery | Messages per commit | Messages per redo log write | Cores used |")
    add("|---|---|---|---|---|---|---|---|---|")
    for key, label in RUNS:
        r = d.get(key)
        if not r or "messages_per_s" not in r:
            continue
        db = r.get("database", {})
        each = r.get("deliveries_per_message", 1)
        add(f"| {label} ({each} {'delivery' if each == 1 else 'deliveries'} each) | {num(r['messages_per_s'])} "
            f"| {num(r['deliveries_per_s'])} | {ms(r['forward_latency'])} "
            f"| {per_unit(r['cost'], 'server_cpu_us_per_unit')} "
            f"| {per_unit(r['cost_per_delivery'], 'server_cpu_us_per_unit')} "
            f"| {db.get('messages_per_commit', 0):.1f} | {db.get('messages_per_redo_log_write', 0):.1f} "
            f"| {cores(r.get('usage'))} |")


def claims_lines(c, add):
    if not c or "claims_per_s" not in c:
        return
    bursts = c.get("burst_seconds") or [0]
    add(f"{num(c['claimers'])} connections, each of a user of its own, send `keys_claim` for one user with "
        f"{c['devices']} devices at the same moment, {c['rounds']} times; before each round every device uploads "
        f"{c['keys_per_device_per_round']} one-time prekeys (one per claimer), so that each round hands out all of "
        f"them; a last claim once they are gone must get none.")
    add("")
    add("| Claims/s (bursts only) | Burst: fastest / slowest (ms) | Latency p50 / p99 / p99.9 (ms) "
        "| Server CPU per claim | One-time prekeys handed out | Handed out twice | Cores used |")
    add("|---|---|---|---|---|---|---|")
    add(f"| {num(c['claims_per_s'])} | {min(bursts) * 1e3:.0f} / {max(bursts) * 1e3:.0f} | {ms(c.get('latency'))} "
        f"| {per_unit(c.get('cost'), 'server_cpu_us_per_unit')} | {num(c.get('keys_handed_out'))} "
        f"| {num(c.get('handed_out_twice'))} | {cores(c.get('usage'))} |")


def idle_table(d, add):
    runs = d.get("idle") or []
    if not runs:
        return
    add("| Run | Connections | RSS per connection: the second half / all | Connected and authenticated in (s) "
        "| Server CPU per connect + auth |")
    add("|---|---|---|---|---|")
    for i, r in enumerate(runs):
        add(f"| {i // 2 + 1}: {'as devices' if r.get('as_devices') else 'without devices'} "
            f"| {num(get(r, 'connect', 'ready'))} | {num(r.get('rss_per_connection_second_half_bytes'))} B / "
            f"{num(r.get('rss_per_connection_bytes'))} B "
            f"| {get(r, 'connect', 'seconds', default=0):.2f} | {per_unit(r.get('cost'), 'server_cpu_us_per_unit')} |")


def report(doc, out, m, now):
    d = doc["scenarios"]["devices"]
    each = d.get("devices_each", 3)
    plain = d.get("plain", {})
    setup = d.get("setup", {})
    lines = []
    add = lines.append
    add("# Devices: messages to every device, claims of keys, idle device connections")
    add("")
    add(f"- **Date**: {now} ({doc.get('mode', 'full')} run)")
    add(machine_line(m))
    add(f"- **Database**: MariaDB {doc.get('mariadb_version', '?')}, "
        f"`innodb_flush_log_at_trx_commit={doc.get('innodb_flush_log_at_trx_commit', '?')}`")
    add(f"- **Server**: release build, {doc.get('server_workers_and_pool', '')}; a fresh process for each run; "
        f"`RATE_LIMIT=0` for the direct messages (as in scenario 1), `PRESENCE_SCOPE=contacts` with no contacts for "
        f"the claims and the idle connections (thousands of users logging in are told to nobody); every other limit "
        f"at its default")
    add(f"- **Load**: C++ load generator, {doc.get('generator_threads', '?')} threads. Direct messages as scenario 1: "
        f"{num(plain.get('pairs'))} senders, each to a recipient of its own, {plain.get('window', '?')} messages in "
        f"flight each, closed loop, {plain.get('body_bytes', '?')} B bodies (each copy too); every recipient has "
        f"{each} devices. Every delivery is checked: each device its own copy, every acknowledged message delivered "
        f"to each receiving connection")
    add(f"- **Devices**: {num(setup.get('devices'))} registered through the server (`auth`, then `device_register` "
        f"with a signed prekey and one-time prekeys), one after the other, in {setup.get('seconds', 0):.1f} s")
    add("")
    add("The plain runs are the same load without devices, in the same run: the goals compare with their mean.")
    add("")
    add("## Goals")
    add("")
    goals_table(d, add)
    add("")
    add("## Direct messages to a recipient with several devices")
    add("")
    delivery_table(d, add)
    add("")
    add("*Messages per commit*: messages acknowledged in the window over the database's `Com_commit` in it; "
        "*per redo log write*: over `Innodb_log_writes`. One transaction per message would give 1.")
    add("")
    add("## Concurrent claims of one user's keys")
    add("")
    claims_lines(d.get("claims"), add)
    add("")
    add("## Idle connections: as devices and without")
    add("")
    add(f"The same users, {each} connections each, authenticated as their {each} devices or without a device, "
        f"each run on a fresh server in turn; RSS measured as in scenario 3 (before, and one second after they are "
        f"connected, the first connection not counted), in two halves: what the second half adds per connection "
        f"is the connections' own memory, without what the first connections of a kind warm up once (the goal is "
        f"judged on it).")
    add("")
    idle_table(d, add)
    ps = d.get("plain_scenarios")
    if ps:
        add("")
        add("## The plain scenarios of the same run")
        add("")
        add("For reference (the goals above are judged against this part's own plain runs, of the same shape):")
        add("")
        if "direct_messages_per_s" in ps:
            add(f"- Scenario 1, direct messages: "
                f"{num(ps['direct_messages_per_s'])} msg/s, {ps.get('direct_server_cpu_us_per_message', 0):.0f} µs "
                f"of server CPU per message")
        if "relay_frames_per_s" in ps:
            add(f"- Scenario 2, typing relay: {num(ps['relay_frames_per_s'])} frames/s, "
                f"{ps.get('relay_server_cpu_us_per_frame', 0):.1f} µs per frame")
        if "idle_rss_per_connection_bytes" in ps:
            add(f"- Scenario 3, {num(ps.get('idle_connections'))} idle connections of one account: "
                f"{num(ps['idle_rss_per_connection_bytes'])} B of RSS per connection")
        if "fanout_server_cpu_us_per_frame" in ps:
            add(f"- Scenario 4, presence fan-out: {ps['fanout_server_cpu_us_per_frame']:.1f} µs of server CPU per "
                f"delivered frame")
    newcomers = setup.get("newcomers_at_once")
    if newcomers:
        add("")
        add("## Registrations at the same moment")
        add("")
        add(f"{newcomers['users']} new users register their first device at the same moment, once each: "
            f"{newcomers['refused']} refused"
            + (f" (`{newcomers['first_refusal']}`)" if newcomers.get("first_refusal") else "") + ".")
    if d.get("error"):
        add("")
        add(f"**Failed**: {d['error']}")
    add("")
    add("Raw figures: [devices.json](devices.json). Reproduce with `bash bench/run.sh --scenarios devices` "
        "(with `--scenarios direct,relay,capacity,devices` beside the plain scenarios).")
    write_keeping_notes(os.path.join(out, "devices.md"), lines)


def summary(d, add):
    """The goals, for latest.md."""
    goals_table(d, add)
