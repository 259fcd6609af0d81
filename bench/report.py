#!/usr/bin/env python3
"""Turns wrenspeak-bench's JSON into the results table (latest.md) and the
gnuplot input for the latency curve (latency.dat, latency.gp -> latency.svg),
and the siege's figures against its goals (siege.md, with its part of the
JSON in siege.json). A JSON of the siege alone gives siege.md only; the
presence scope and the device scenarios likewise (presence-scope.md,
devices.md, the latter written by report_devices.py), the replicated
set-ups (ha.md, by report_ha.py) and the push scenarios (push.md, by
report_push.py).

Usage: report.py RESULTS.json OUTPUT_DIR
"""

import datetime
import json
import os
import platform
import re
import sys

from report_format import cores, get, ms, num, per_unit, verdict, write_keeping_notes


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem_kib = 0
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    mem_kib = int(line.split()[1])
    except OSError:
        pass
    return {
        "nproc": os.cpu_count() or 1,
        "cpu": model,
        "memory_gib": mem_kib / 1024 / 1024,
        "kernel": platform.release(),
    }


def bottleneck(u, nproc, waits_on_database):
    """The resource that limits the scenario, judged from where CPU went."""
    if not u or u["wall_s"] <= 0:
        return "–"
    busy = u["machine_busy_cores"]
    shares = {
        "server": u["server_cores"],
        "database": u["database_cores"],
        "load generator": u["generator_cores"],
    }
    top = max(shares, key=shares.get)
    other = u.get("other_cores", 0)
    noise = f"; {other:.1f} cores went to other processes" if other >= 0.25 else ""
    if busy >= 0.85 * nproc:
        if top == "server":
            kernel = u["server_system_cpu_s"] / u["server_cpu_s"] if u["server_cpu_s"] else 0
            if kernel >= 0.5:
                return f"kernel: CPU saturated, the server's share mostly ({kernel:.0%}) in system calls{noise}"
            return f"server: CPU saturated, the server the largest user{noise}"
        if top == "database":
            return f"database: CPU saturated, MariaDB the largest user{noise}"
        return f"load generator: CPU saturated, the generator the largest user{noise}"
    if waits_on_database:
        return f"database: waits for commits ({busy:.1f} of {nproc} cores busy){noise}"
    return f"round-trip latency: no CPU saturated ({busy:.1f} of {nproc} cores busy){noise}"


CLUSTER_LAYOUTS = [
    ("cluster_one_process", "One process, no Redis"),
    ("cluster_split", "Three processes, every pair split across two"),
    ("cluster_local", "Three processes, every pair within one"),
]


def redis_per_unit(cost):
    v = get(cost, "redis_commands_per_unit")
    return "–" if v is None else f"{v:.3f}"


def cluster_section(s, add):
    """Scenario 7: three processes on one Redis against one process."""
    if not any(name in s for name, _ in CLUSTER_LAYOUTS):
        return
    add("")
    add("## Three processes on one Redis against one process")
    add("")
    add("*One process* runs without `REDIS_URL`; *split*: three processes on one Redis, each pair's "
        "sender on one process and its recipient on the next, so every delivery crosses Redis; "
        "*within one*: the same three processes with both ends of each pair on one process. Server CPU "
        "counts the servers and Redis; Redis counts a route (a script running a lookup and a publish) "
        "as 3 commands.")
    add("")
    add("| Set-up | Messages/s (closed loop) | Forward latency p50 / p99 / p99.9 (ms) | Server CPU per message "
        "| Redis commands per message | Cores used |")
    add("|---|---|---|---|---|---|")
    for name, label in CLUSTER_LAYOUTS:
        cl = get(s, name, "closed_loop")
        if cl:
            add(f"| {label} | {num(cl.get('messages_per_s'))} | {ms(cl.get('forward_latency'))} "
                f"| {per_unit(cl.get('cost'), 'server_cpu_us_per_unit')} | {redis_per_unit(cl.get('cost'))} "
                f"| {cores(cl.get('usage'))} |")
    add("")
    add("| Offered msg/s | Set-up | Delivered/s | Forward latency p50 / p99 / p99.9 (ms) | Server CPU per message |")
    add("|---|---|---|---|---|")
    sweeps = [(label, get(s, name, "sweep") or []) for name, label in CLUSTER_LAYOUTS]
    for i in range(max((len(w) for _, w in sweeps), default=0)):
        for label, sweep in sweeps:
            if i < len(sweep):
                p = sweep[i]
                add(f"| {num(p['offered_per_s'])} | {label} | {num(p['delivered_per_s'])} "
                    f"| {ms(p['forward_latency'])} | {per_unit(p['cost'], 'server_cpu_us_per_unit')} |")
    add("")
    add("| Set-up | Typing relay, closed loop: frames/s | latency p50 / p99 / p99.9 (ms) | Server CPU per frame "
        "| Redis commands per frame | Open loop: offered/s | latency p50 / p99 / p99.9 (ms) |")
    add("|---|---|---|---|---|---|---|")
    for name, label in CLUSTER_LAYOUTS:
        rl = s.get(name + "_relay")
        op = s.get(name + "_relay_open") or {}
        if rl:
            add(f"| {label} | {num(rl.get('frames_per_s'))} | {ms(rl.get('latency'))} "
                f"| {per_unit(rl.get('cost'), 'server_cpu_us_per_unit')} | {redis_per_unit(rl.get('cost'))} "
                f"| {num(op.get('offered_per_s'))} | {ms(op.get('latency'))} |")
    routes = get(s, "cluster_split_relay", "redis_cpu_us_per_route")
    if routes:
        add("")
        add(f"Redis' own CPU per route (split, closed-loop relay): {routes:.1f} µs.")
    one, two = s.get("capacity"), s.get("cluster_capacity")
    if two:
        add("")
        add("| Idle connections | Server RSS per connection | Connected and authenticated | Server CPU per connection "
            "| Fan-out: frames/s | until all received p50 / p99 (ms) | Server CPU per frame |")
        add("|---|---|---|---|---|---|---|")
        for label, c in (("One process, no Redis", one), ("`REDIS_URL` set: connections on one process, "
                                                          "the changes made on another", two)):
            if not c:
                continue
            fan = c.get("fanout") or {}
            until = fan.get("until_all") or {}
            add(f"| {label} | {c['rss_per_connection_bytes'] / 1024:.1f} KiB "
                f"| {num(get(c, 'connect', 'ready'))} at {num(c.get('connections_per_s'))}/s "
                f"| {per_unit(c.get('cost'), 'server_cpu_us_per_unit')} "
                f"| {num(fan.get('frames_per_s_while_fanning_out'))} "
                f"| {num(until.get('p50_ms'))} / {num(until.get('p99_ms'))} "
                f"| {per_unit(fan.get('cost'), 'server_cpu_us_per_unit')} |")


SIEGE_KEYS = ("siege_settings", "siege_calm", "siege", "siege_goals")

# The attacker classes, in the order of the issue, and the limit meant for each.
SIEGE_CLASSES = [
    ("silent_tcp", "silent", "TCP connections that never send an upgrade request", "`HANDSHAKE_TIMEOUT`"),
    ("unauthenticated", "unauthenticated", "upgraded connections that never authenticate", "`AUTH_TIMEOUT`, close 1008"),
    ("non_readers", "non_readers", "authenticated non-readers (4 KiB receive buffer, never read), flooded by one sender",
     "`MAX_QUEUE_BYTES`"),
    ("flood_sender", None, "the one sender flooding them, below the request rate", "none: it breaks no limit"),
    ("sync_amplifiers", "amplifiers", "sync amplifiers: `{\"type\":\"sync\",\"message_id\":0}` again and again, "
     "never reading", "`IDLE_TIMEOUT` (its requests are no longer read)"),
    ("auth_flood", None, "auth flood: bad tokens (signed with another secret) as fast as it goes",
     "`RATE_LIMIT`: 10 s over it"),
    ("presence_flood", None, "presence flood: away and online in turn as fast as it goes", "`RATE_LIMIT`: 10 s over it"),
    ("big_messages", None, "60 MiB messages to itself, never reading",
     "none: `MAX_MESSAGE_BYTES` refuses each as it is read (`Message too large.`), the request rate paces its reading"),
    ("heavy_requests", "heavy_requests", "heavy requests: one account's connections asking for `roster`, `sync` from 0, "
     "`contact_add` and `contact_remove` in turn, each once the last is answered",
     "`MAX_CONNECTIONS_PER_USER` for the oldest (close 4409); the request rate (and `CONTACT_ADDS_PER_HOUR`) "
     "for the rest"),
    ("self_syncer", "self_sync_connections", "self-syncer: one account storing large messages to itself, then "
     "syncing them from 0 again and again on each connection, with a small message to itself a second",
     "none: paced by the request rate, never cut, every sync carried out ends with `sync_done`"),
    ("connection_crowd", "connection_crowd", "connection crowd: one account's connections, authenticated and reading",
     "`MAX_CONNECTIONS_PER_USER`: all but the newest replaced (close 4409)"),
]


def counts(d):
    if not d:
        return "–"
    return "; ".join(f"{k}: {num(v)}" for k, v in sorted(d.items(), key=lambda kv: -kv[1]))


def spread_text(sp):
    if not sp or not sp.get("count"):
        return "–"
    return f"{sp['min']:.1f} / {sp['p50']:.1f} / {sp['max']:.1f}"


def mib(b):
    return "–" if b is None else f"{b / 2**20:.1f} MiB"


def class_details(key, c):
    """The figures of the classes that keep their own (see bench/siege_*.cpp)."""
    parts = []
    if key == "heavy_requests":
        r = c.get("requests") or {}
        kinds = [k for k in ("roster", "sync", "contact_add", "contact_remove") if k in r]
        parts.append("requests sent / answered / refused (`Too many requests.`): " + ", ".join(
            f"`{k}` {num(r[k]['sent'])} / {num(r[k]['answered'])} / {num(r[k]['refused'])}"
            + (f" ({num(r[k]['other_errors'])} other errors)" if r[k].get("other_errors") else "") for k in kinds))
        if r.get("other_errors"):
            parts.append("other errors: " + counts(r["other_errors"]))
        if c.get("contact_adds_per_hour") is not None:
            parts.append(f"contacts added {num(c.get('contacts_added'))} (`CONTACT_ADDS_PER_HOUR` "
                         f"{num(c['contact_adds_per_hour'])})")
        parts.append(f"replaced {num(c.get('replaced'))} (expected {num(get(c, 'expected_ends', 'replaced'))})"
                     + (f", {num(c['replaced_before_their_auth_success'])} of them before their `auth_success`"
                        if c.get("replaced_before_their_auth_success") else ""))
        parts.append("the others: " + counts(c.get("the_others_ended")))
        if c.get("ended_but_still_held"):
            parts.append(f"ended but still held by the server: {num(c['ended_but_still_held'])}")
    elif key == "self_syncer":
        y = c.get("self_sync") or {}
        full = y.get("full_syncs", 0)
        stored = (f"stored {num(y.get('stored'))} of {num(c.get('to_store'))} large messages"
                  + (f" in {y['store_seconds']:.1f} s" if y.get("store_seconds") is not None else ""))
        if y.get("store_refused") or y.get("store_failed"):
            stored += f" ({num(y.get('store_refused'))} refused, {num(y.get('store_failed'))} failed)"
        parts.append(stored)
        parts.append(f"full syncs completed {num(full)}"
                     + (f" ({y['full_sync_seconds'] / full:.2f} s each)" if full else "")
                     + f", pages {num(y.get('pages'))}, bytes received {num(c.get('bytes_received'))}")
        parts.append(f"syncs sent / refused / not completed: {num(y.get('syncs_sent'))} / "
                     f"{num(y.get('syncs_refused'))} / {num(y.get('syncs_not_completed'))}")
        parts.append(f"small messages sent / acknowledged / refused: {num(y.get('small_sent'))} / "
                     f"{num(y.get('small_acknowledged'))} / {num(y.get('small_refused'))}")
        if y.get("errors"):
            parts.append("errors: " + counts(y["errors"]))
        parts.append(f"cut: {num(c.get('cut'))}" + (f" ({counts(c['cut_by'])})" if c.get("cut_by") else ""))
    elif key == "connection_crowd":
        parts.append(f"replaced {num(c.get('replaced'))} (expected {num(get(c, 'expected_ends', 'replaced'))}), "
                     f"kept {num(c.get('kept'))}"
                     + (f", ended otherwise: {counts(c['ended_otherwise'])}" if c.get("ended_otherwise") else ""))
        parts.append(f"close 4409 seen by {num(c.get('client_saw_close_4409'))}"
                     + (f" ({num(c['replaced_before_their_auth_success'])} before their `auth_success`)"
                        if c.get("replaced_before_their_auth_success") else ""))
        parts.append("seconds from its authentication to its replacement (log) min / median / max: "
                     + spread_text(c.get("replaced_seconds_after_authentication")))
        if c.get("last_replacement_after_last_authentication_s") is not None:
            parts.append(f"last replacement {c['last_replacement_after_last_authentication_s']:.2f} s after the "
                         f"last authentication")
        parts.append(f"replaced and still held by the server: {num(c.get('replaced_still_held'))}")
    return parts


def siege_summary(s, add, link):
    """The goals table; `link` names the file with the details."""
    g = s.get("siege_goals")
    if not g:
        return
    p99, rss, lost, ends = g["honest_p99"], g["rss_growth"], g["acknowledged_lost"], g["attackers_ended_by_their_limit"]
    ended = sum(1 for v in ends["each"].values() if v)
    add("| Goal | Calm run | Siege | Limit | |")
    add("|---|---|---|---|---|")
    add(f"| Honest forward latency p99 at most 2× the calm run | {p99['calm_ms']:.1f} ms | {p99['siege_ms']:.1f} ms "
        f"(×{p99['ratio']:.2f}) | {p99['limit_ms']:.1f} ms | {verdict(p99['met'])} |")
    add(f"| Server peak RSS growth at most 64 MiB + 4 MiB × {rss['flooded_connections']} flooded connections "
        f"| {mib(rss['calm_peak_bytes'])} | {mib(rss['siege_peak_bytes'])} (+{mib(rss['growth_bytes'])}) "
        f"| +{mib(rss['limit_bytes'])} | {verdict(rss['met'])} |")
    unchecked = f" ({num(lost['unchecked'])} not checked)" if lost.get("unchecked") else ""
    add(f"| Acknowledged messages lost | {num(lost['calm'])} | {num(lost['siege'])}{unchecked} | 0 "
        f"| {verdict(lost['met'])} |")
    add(f"| Every attacker ended by the limit meant for it, with its log line | – | {ended} of {len(ends['each'])} "
        f"classes | all | {verdict(ends['met'])} |")
    if link:
        add("")
        add(f"How every attacker's connections ended, when, and the figures behind each goal: [{link}]({link}).")


def siege_report(doc, out, m, now):
    s = doc["scenarios"]
    calm, siege, settings = s.get("siege_calm") or {}, s.get("siege") or {}, s.get("siege_settings") or {}
    lines = []
    add = lines.append
    add("# The siege: what hostile and slow clients cost the server")
    add("")
    add(f"- **Date**: {now} ({doc.get('mode', 'full')} run)")
    add(f"- **Machine**: `nproc` = {m['nproc']}, {m['cpu']}, {m['memory_gib']:.1f} GiB memory, Linux {m['kernel']}; "
        f"server, database and load generator (honest clients and attackers) share it. Load average before the "
        f"calm run {calm.get('loadavg_before', '?')}, before the siege {siege.get('loadavg_before', '?')}; "
        f"other processes used {get(calm, 'usage', 'other_cores', default=0):.2f} and "
        f"{get(siege, 'usage', 'other_cores', default=0):.2f} cores during the two windows")
    add(f"- **Database**: MariaDB {doc.get('mariadb_version', '?')}, "
        f"`innodb_flush_log_at_trx_commit={doc.get('innodb_flush_log_at_trx_commit', '?')}`, "
        f"`max_allowed_packet` {int(settings.get('max_allowed_packet', '0') or 0) // 1048576} MiB")
    env = {k: v for k, v in settings.items() if k.isupper()}
    add(f"- **Server**: {'release' if doc.get('mode') == 'full' else 'smoke-run'} build, "
        f"{doc.get('server_workers_and_pool', '')}; every limit at its default"
        + (f" except {', '.join(f'`{k}={v}`' for k, v in sorted(env.items()) if k != 'WRENSPEAK_LOG')}"
           if any(k != "WRENSPEAK_LOG" for k in env) else "")
        + f" (`MAX_QUEUE_BYTES` {num(settings.get('max_queue_bytes'))}, descriptor limit "
        f"{num(settings.get('descriptor_limit'))}); `WRENSPEAK_LOG=info`; `METRICS_ADDR` set and scraped once a "
        f"second; a fresh process for each run")
    add(f"- **Honest load**: {calm.get('pairs', siege.get('pairs', '?'))} pairs, each end sending "
        f"{calm.get('rate_per_client', 1):g} message a second to the other on a fixed schedule (open loop), "
        f"{calm.get('body_bytes', '?')}-byte bodies, for {calm.get('duration_s', 0):.0f} s; answering pings as "
        f"any WebSocket client does. Forward latency is from when a message was due to when its recipient had "
        f"it; at the end every client catches up with `sync`, and an acknowledged message (`message_sent`) that "
        f"reached its recipient neither live nor by that sync is lost")
    add(f"- **Attackers** (the siege only), all starting with the honest load, the crowds from loopback "
        f"addresses of their own (127.0.0.40 and up, 127.0.0.80 and up): see the table below. The non-readers' "
        f"sender sends {settings.get('flood_body_bytes', 0) // 1024} KiB messages at "
        f"{settings.get('flood_rate', 0):g} a second on each of its {settings.get('flood_senders', 1)} connections, "
        f"to each non-reader until the log shows its end; the "
        f"amplifiers each have {settings.get('amplifier_stored_messages', '?')} stored messages of "
        f"{settings.get('amplifier_stored_body_bytes', 0) // 1024} KiB; the big messages are "
        f"{settings.get('big_message_bytes', 0) // 2**20} MiB"
        + (f"; the heavy requests are {num(settings['heavy_requests'])} connections of one account"
           if settings.get("heavy_requests") else "")
        + (f"; the self-syncer stores {num(settings.get('self_sync_messages'))} messages of "
           f"{settings.get('self_sync_body_bytes', 0) // 1024} KiB to itself and syncs on "
           f"{num(settings['self_sync_connections'])} connections" if settings.get("self_sync_connections") else "")
        + (f"; the connection crowd is {num(settings['connection_crowd'])} connections of one account (from "
           f"127.0.0.120 and up), against `MAX_CONNECTIONS_PER_USER` "
           f"{num(settings.get('max_connections_per_user'))}" if settings.get("connection_crowd") else ""))
    add("")
    add("## Goals")
    add("")
    siege_summary(s, add, None)

    add("")
    add("## Honest clients")
    add("")
    add("| | Calm run | Siege |")
    add("|---|---|---|")

    def both(label, fn):
        add(f"| {label} | {fn(calm)} | {fn(siege)} |")

    both("Messages offered / acknowledged / unanswered 30 s after the window",
         lambda r: f"{num(get(r, 'honest', 'offered'))} / {num(get(r, 'honest', 'acknowledged'))} / "
                   f"{num(get(r, 'honest', 'unanswered_after_30s'))}")
    both("Delivered live / only through the final `sync` / **lost** / not checked (recipient could not catch up)",
         lambda r: f"{num(get(r, 'honest', 'delivered_live'))} / {num(get(r, 'honest', 'reached_only_by_sync'))} "
                   f"/ **{num(get(r, 'honest', 'lost'))}** / {num(get(r, 'honest', 'unverified', default=0))}")
    both("Caught up on a fresh connection (failed)",
         lambda r: f"{num(get(r, 'honest', 'caught_up_on_a_fresh_connection'))}"
                   + (f" ({counts(get(r, 'honest', 'catch_up_failures'))})" if get(r, 'honest', 'catch_up_failures') else ""))
    both("Forward latency p50 / p99 / p99.9 (ms)", lambda r: ms(get(r, 'honest', 'forward_latency')))
    both("Forward latency max (ms)", lambda r: num(get(r, 'honest', 'forward_latency', 'max_ms'), 1))
    both("Until `message_sent` p50 / p99 / p99.9 (ms)", lambda r: ms(get(r, 'honest', 'sent_latency')))
    both("Errors received", lambda r: f"{num(get(r, 'honest', 'errors'))} {counts(get(r, 'honest', 'error_texts'))}"
         if get(r, 'honest', 'errors') else "0")
    both("Presence frames received", lambda r: num(get(r, 'honest', 'presence_frames_received')))
    both("Connections the server closed", lambda r: num(get(r, 'honest', 'closed_by_server')))
    both("Cores used (server / database / generator / other)", lambda r: cores(get(r, 'usage')))
    both("Server CPU seconds in the window", lambda r: f"{get(r, 'usage', 'server_cpu_s', default=0):.1f}")
    both("Server RSS before the window / peak (VmHWM)",
         lambda r: f"{mib(get(r, 'memory', 'rss_before_bytes'))} / {mib(get(r, 'memory', 'peak_rss_bytes'))}")
    add("")
    add("Forward latency by when messages were due (p50 / p99 / max, ms):")
    add("")
    add("| Seconds | Calm run | Siege |")
    add("|---|---|---|")
    cs = get(calm, "honest", "forward_latency_by_slice", default=[])
    ss = get(siege, "honest", "forward_latency_by_slice", default=[])

    def short(lat):
        if not lat or not lat.get("count"):
            return "–"
        return f"{lat['p50_ms']:.1f} / {lat['p99_ms']:.1f} / {lat['max_ms']:.1f}"

    for i in range(max(len(cs), len(ss))):
        a = cs[i] if i < len(cs) else None
        b = ss[i] if i < len(ss) else None
        span = a or b
        add(f"| {span['from_s']:.0f}–{span['to_s']:.0f} | {short(a)} | {short(b)} |")

    add("")
    add("## How each attacker's connections ended")
    add("")
    add("From the server's log (`Connection <id> closed: ...` at Info, each connection known by its address and "
        "port from its `New connection from` line), from what the attacking client itself saw, and when. Times "
        "are seconds after the connection opened (for the unauthenticated: after its upgrade) and after the "
        "siege began; the log is read every 50 ms.")
    add("")
    add("An attacker counts as ended by its limit when the first `closed` line of each of its connections "
        "names that limit and the server holds none of them any more at the end (by its descriptors, "
        "`/proc/<pid>/fd` against `/proc/net/tcp`).")
    add("")
    add("| Attacker | Connections | Meant to end it | Ended by (first log line of each) | Log lines | "
        "After open: min / median / max (s) | After the siege began: first / last (s) | The client saw "
        "| Still held by the server at the end | |")
    add("|---|---|---|---|---|---|---|---|---|---|")
    classes = siege.get("connections") or {}
    for key, _, label, limit in SIEGE_CLASSES:
        c = classes.get(key)
        if not c:
            continue
        ended = dict(c.get("ended_by_server_first_reason") or {})
        if c.get("not_ended"):
            ended["not ended"] = c["not_ended"]
        failed = c.get("could_not_attack")
        extra = f" ({counts(failed)})" if failed else ""
        first_last = get(c, "seconds_after_siege_start")
        when = (f"{first_last['min']:.1f} / {first_last['max']:.1f}" if first_last and first_last.get("count") else "–")
        add(f"| {label}{extra} | {num(c['connections'])} | {limit} | {counts(ended)} | {counts(c.get('end_log_lines'))} "
            f"| {spread_text(c.get('seconds_after_open'))} | {when} | {counts(c.get('client_saw'))} "
            f"| {num(c.get('still_held_by_the_server'))} | {verdict(c.get('met'))} |")
    honest = classes.get("honest")
    if honest:
        add(f"| honest clients | {num(honest['connections'])} | none | "
            f"{counts(honest.get('ended_by_server_first_reason')) if honest.get('ended_by_server_first_reason') else 'none'} "
            f"| {counts(honest.get('end_log_lines'))} | – | – | {counts(honest.get('client_saw'))} "
            f"| {num(honest.get('still_held_by_the_server'))} | {verdict(honest.get('met'))} |")
    add("")
    add("What else the attackers saw and did:")
    add("")
    for key, _, label, _ in SIEGE_CLASSES:
        c = classes.get(key)
        if not c:
            continue
        parts = [f"{num(c.get('bytes_written'))} bytes written", f"{num(c.get('frames_received'))} frames received"]
        if c.get("too_many_requests_received"):
            parts.append(f"{num(c['too_many_requests_received'])} `Too many requests.`")
        if c.get("other_errors_received"):
            parts.append("errors: " + counts(c["other_errors_received"]))
        if c.get("messages_acknowledged"):
            parts.append(f"{num(c['messages_acknowledged'])} messages acknowledged")
        if c.get("messages_sent_to_each_non_reader"):
            sent = c["messages_sent_to_each_non_reader"]
            parts.append(f"{min(sent)}–{max(sent)} messages to each non-reader ({sum(sent)} in all)")
        if c.get("other_log_lines"):
            parts.append("other log lines: " + counts(c["other_log_lines"]))
        if c.get("socket_at_the_end"):
            parts.append("socket at the end: " + counts(c["socket_at_the_end"]))
        parts += class_details(key, c)
        add(f"- {label}: " + "; ".join(parts))

    add("")
    add("## The operations endpoint")
    add("")
    add("Counters at the end of each run, against what the attackers should add up to, and when (seconds "
        "after the siege began, by the scrape once a second) each counter first rose and reached its last value.")
    add("")
    timeline = get(siege, "metrics", "timeline", default=[])
    final_siege = get(siege, "metrics", "final", default={})
    final_t = siege.get("siege_end_s", timeline[-1]["t"] if timeline else 0)
    siege_label = "Siege"
    if not final_siege and timeline:
        # The endpoint did not answer at the end: the last scrape that did
        # before the attackers were dropped.
        end = siege.get("siege_end_s", timeline[-1]["t"])
        last = [p for p in timeline if p["t"] <= end + 0.5] or timeline
        final_siege = {k: v for k, v in last[-1].items() if k != "t"}
        final_t = last[-1]["t"]
        siege_label = f"Siege (last answered scrape, {last[-1]['t']:.0f} s)"
    failed = get(siege, "metrics", "failed_scrapes_at", default=[])
    if failed:
        add(f"Scrapes of the siege's server that got no answer within 3 s: {len(failed)}, between "
            f"{min(failed):.0f} and {max(failed):.0f} s.")
        add("")
    add(f"| Series | Calm run | {siege_label} | Expected from the attackers | First rose / last value at (s) |")
    add("|---|---|---|---|---|")
    expected = {}
    for key, _, _, _ in SIEGE_CLASSES:
        c = classes.get(key)
        if c and c.get("expected_ends") is not None:
            # Classes of which only some connections are meant to end.
            for reason, n in c["expected_ends"].items():
                expected[reason] = expected.get(reason, 0) + n
        elif c and c.get("expected_end"):
            expected[c["expected_end"]] = expected.get(c["expected_end"], 0) + c["connections"]
    series_names = sorted(set(final_siege) | set(get(calm, "metrics", "final", default={})))
    for series in series_names:
        a = get(calm, "metrics", "final", default={}).get(series)
        b = final_siege.get(series)
        want = "–"
        if "connections_closed_total" in series:
            reason = series.split('reason="')[1].rstrip('"}')
            want = num(expected.get(reason, 0))
        elif "refused_total" in series:
            want = "0"
        # Up to the values shown: when it first rose, and from when on it
        # kept the value shown.
        rose = last = None
        for point in timeline:
            if point["t"] > final_t + 0.5:
                break
            v = point.get(series)
            if v is None:
                continue
            if rose is None and v > 0:
                rose = point["t"]
            if v != b:
                last = None
            elif last is None:
                last = point["t"]
        counter = series.endswith("_total") or "_total{" in series
        when = (f"{rose:.0f} / {last:.0f}" if rose is not None and last is not None and b else "–") if counter else "–"
        fmt = mib if "bytes" in series else num
        add(f"| `{series}` | {fmt(a)} | {fmt(b)} | {want} | {when} |")

    add("")
    add("## Server memory during the siege")
    add("")
    rss = get(siege, "memory", "rss_timeline", default=[])
    if rss:
        points = [p for p in rss if p[0] >= -1]
        step = max(1, len(points) // 20)
        add("RSS (MiB) by seconds after the siege began, every " + (f"{step} s" if step > 1 else "second") + ":")
        add("")
        add("| " + " | ".join(f"{p[0]:.0f}" for p in points[::step]) + " |")
        add("|" + "---|" * len(points[::step]))
        add("| " + " | ".join(f"{p[1] / 2**20:.0f}" for p in points[::step]) + " |")
    add("")
    add("## Warnings and errors in the server's log")
    add("")
    add("| Line (ids and large numbers replaced) | Calm run | Siege |")
    add("|---|---|---|")
    def folded(lines):
        # Durations differ from line to line (older results kept them).
        out = {}
        for line, n in (lines or {}).items():
            key = re.sub(r"\d+ ms\)", "N ms)", line)
            out[key] = out.get(key, 0) + n
        return out

    wa = folded(get(calm, "log", "warnings_and_errors"))
    wb = folded(get(siege, "log", "warnings_and_errors"))
    for line in sorted(set(wa) | set(wb), key=lambda k: -(wb.get(k, 0) + wa.get(k, 0))):
        add(f"| {line.replace('|', '/')} | {num(wa.get(line, 0))} | {num(wb.get(line, 0))} |")
    if not wa and not wb:
        add("| none | – | – |")
    add(f"\nLog lines in all: {num(get(calm, 'log', 'lines'))} (calm), {num(get(siege, 'log', 'lines'))} (siege).")
    for name, r in (("calm run", calm), ("siege", siege)):
        if r.get("error"):
            add(f"\n**The {name} failed**: {r['error']}")

    add("")
    add("Raw figures: [siege.json](siege.json). Reproduce with `bash bench/run.sh --scenarios siege` "
        "(about 5 minutes).")
    write_keeping_notes(os.path.join(out, "siege.md"), lines)


SCOPE_KEYS = ("presence_scope",)


def scope_goals(runs):
    """The goals of presence to contacts against presence to everyone, by crowd."""
    by = {(r["users"], r["mode"]): r for r in runs}
    goals = []
    for n in sorted({r["users"] for r in runs}):
        e, c = by.get((n, "everyone")), by.get((n, "contacts"))
        if not c:
            continue
        k = c["receivers_per_change"]
        frames = get(c, "login", "frames_per_round", default=0)
        goals.append((f"{num(n)} users: presence frames per login = the {k} online mutual contacts"
                      + (f" (everyone: {num(get(e, 'login', 'frames_per_round'))})" if e else ""),
                      f"{frames:g}", frames == k and not get(c, "login", "incomplete")))
        if e:
            te = get(e, "storm", "seconds_until_last_presence", default=0)
            tc = get(c, "storm", "seconds_until_last_presence", default=0)
            ratio = te / tc if tc else 0
            goals.append((f"{num(n)} users: the login storm completes at least 100× sooner than with everyone",
                          f"{tc:.2f} s against {te:.1f} s: ×{ratio:,.0f}", ratio >= 100 if n >= 18000 else None))
        rss = c.get("rss_per_connection_bytes", 0) / 1024
        goals.append((f"{num(n)} users: RSS per idle connection with {k} contacts at most 5 KiB", f"{rss:.2f} KiB",
                      rss <= 5))
    return goals


def scope_table(runs, add):
    add("| Users | Presence to | Storm: all authenticated / last presence (s) | Storm presence frames (per login) "
        "| Server CPU per login in the storm | Frames dropped | RSS per idle connection "
        "| One login: frames, until all p50 / p99 (ms), server CPU "
        "| One presence change: frames, until all p50 / p99 (ms), server CPU |")
    add("|---|---|---|---|---|---|---|---|---|")
    for r in sorted(runs, key=lambda r: (r["users"], r["mode"] != "everyone")):
        st = r.get("storm", {})
        cells = []
        for phase in ("login", "change"):
            ph = r.get(phase)
            if not ph:
                cells.append("–")
                continue
            u = ph["until_all"]
            cells.append(f"{ph['frames_per_round']:g}{' (incomplete: ' + str(ph['incomplete']) + ')' if ph['incomplete'] else ''}, "
                         f"{u.get('p50_ms', 0):.2f} / {u.get('p99_ms', 0):.2f}, "
                         f"{per_unit(ph['cost'], 'server_cpu_us_per_unit')}")
        add(f"| {num(r['users'])} | {r['mode']}{' (' + str(r['contacts_each']) + ' mutual each)' if r['mode'] == 'contacts' else ''} "
            f"| {st.get('seconds_until_all_authenticated', 0):.2f} / {st.get('seconds_until_last_presence', 0):.2f} "
            f"| {num(st.get('presence_frames'))} ({st.get('presence_frames_per_login', 0):,.1f}) "
            f"| {per_unit(st.get('cost'), 'server_cpu_us_per_unit')} "
            f"| {num(r.get('frames_dropped_in_all', st.get('frames_dropped')))} "
            f"| {r.get('rss_per_connection_bytes', 0) / 1024:.2f} KiB | {cells[0]} | {cells[1]} |")


def scope_report(doc, out, m, now):
    runs = doc["scenarios"]["presence_scope"]
    lines = []
    add = lines.append
    add("# Presence to everyone and to mutual contacts")
    add("")
    add(f"- **Date**: {now} ({doc.get('mode', 'full')} run)")
    add(f"- **Machine**: `nproc` = {m['nproc']}, {m['cpu']}, {m['memory_gib']:.1f} GiB memory, Linux {m['kernel']}; "
        f"server, database and load generator share it")
    add(f"- **Database**: MariaDB {doc.get('mariadb_version', '?')}, "
        f"`innodb_flush_log_at_trx_commit={doc.get('innodb_flush_log_at_trx_commit', '?')}`")
    add(f"- **Server**: release build, {doc.get('server_workers_and_pool', '')}, every limit at its default, "
        f"`PRESENCE_SCOPE` as in the table, `METRICS_ADDR` set (for the count of dropped frames); a fresh process "
        f"for each run")
    add(f"- **Load**: C++ load generator, {doc.get('generator_threads', '?')} threads. Every account of the crowd "
        f"logs in at once (at most {doc.get('opening_per_thread', 64)} handshakes under way per thread); each user's "
        f"mutual contacts are its neighbours on a ring of the crowd's accounts (rows written beforehand, as the system "
        f"that issues tokens would), so with presence to contacts every user has all of them online once the storm "
        f"is over. Then user 1 logs in again on a second connection and changes its status, each "
        f"{get(runs[0], 'login', 'repeats', default='?')} times, each timed until every connection that hears of "
        f"it has it")
    add("")
    add("A storm's frames depend on the order of the logins: a user who authenticates while another's login is "
        "still being written hears of that login too, so a storm of N users all at once delivers up to N × (N − 1) "
        "frames with presence to everyone, and up to N × the contacts each with presence to contacts.")
    add("")
    add("## Goals")
    add("")
    add("| Goal | Measured | |")
    add("|---|---|---|")
    for goal, measured, met in scope_goals(runs):
        add(f"| {goal} | {measured} | {'–' if met is None else verdict(met)} |")
    add("")
    add("## Figures")
    add("")
    scope_table(runs, add)
    for r in runs:
        if r.get("error"):
            add(f"\n**{r['mode']} with {num(r['users'])} users failed**: {r['error']}")
    add("")
    add("Raw figures: [presence-scope.json](presence-scope.json). Reproduce with "
        "`bash bench/run.sh --scenarios scope`.")
    write_keeping_notes(os.path.join(out, "presence-scope.md"), lines)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1]) as f:
        doc = json.load(f)
    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)
    m = machine()
    nproc = m["nproc"]
    s = doc["scenarios"]
    r = doc["ratios"]
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    import report_devices
    import report_ha
    import report_push
    # The parts with a report of their own: (member, report, its members, the
    # JSON of that part alone).
    parts = [
        ("siege", siege_report, SIEGE_KEYS, "siege.json"),
        ("presence_scope", scope_report, SCOPE_KEYS, "presence-scope.json"),
        ("devices", report_devices.report, report_devices.KEYS, "devices.json"),
        ("ha", report_ha.report, report_ha.KEYS, "ha.json"),
        ("push", report_push.report, report_push.KEYS, "push.json"),
    ]
    for member, write, keys, name in parts:
        if member not in s:
            continue
        write(doc, out, m, now)
        if os.path.basename(sys.argv[1]) != name:
            part = {k: v for k, v in doc.items() if k not in ("scenarios", "ratios", "send_ceiling")}
            part["scenarios"] = {k: s[k] for k in keys if k in s}
            with open(os.path.join(out, name), "w") as f:
                json.dump(part, f, indent=1)
    if set(s) <= set().union(*(keys for _, _, keys, _ in parts)):
        return 0
    flush = doc.get("innodb_flush_log_at_trx_commit", "?")
    flush_text = {
        "1": "every commit flushed to disk",
        "2": "commits written to the OS at once, flushed once a second",
        "0": "log flushed once a second",
    }.get(str(flush), "")

    lines = []
    add = lines.append
    add("# Wrenspeak benchmark results")
    add("")
    add(f"- **Date**: {now} ({doc.get('mode', 'full')} run, {doc.get('elapsed_s', 0):.0f} s)")
    add(f"- **Machine**: `nproc` = {nproc}, {m['cpu']}, {m['memory_gib']:.1f} GiB memory, "
        f"Linux {m['kernel']}; server, database and load generator share it")
    add(f"- **Database**: MariaDB {doc.get('mariadb_version', '?')}, "
        f"`--innodb-flush-log-at-trx-commit={flush}` ({flush_text}), "
        f"buffer pool {int(doc.get('innodb_buffer_pool_size', '0')) // 1048576} MiB, "
        f"redo log {int(doc.get('innodb_log_file_size', '0')) // 1048576} MiB")
    add(f"- **Server**: release build, {doc.get('server_workers_and_pool', '')}, "
        f"`WRENSPEAK_LOG` unset, "
        f"{'`METRICS_ADDR` set and /metrics scraped once a second' if doc.get('metrics_endpoint') else '`METRICS_ADDR` unset'}, "
        f"a fresh process per scenario")
    add(f"- **Load generator**: C++ (Boost.Beast), {doc.get('generator_threads', '?')} threads, "
        f"many connections per thread")
    add("")
    add("Ceilings are measured in the same run on the same machine. CPU per unit is each "
        "process's own accounting (utime + stime from /proc) divided by the work done. "
        "Cores used: server / database / load generator / anything else on the machine, on "
        "average over the measured window.")
    add("")
    add("| # | Scenario | Result | Ceiling (same run) | Ratio | Latency p50 / p99 / p99.9 (ms) "
        "| Server CPU per unit | Generator CPU per unit | Cores used | Bottleneck |")
    add("|---|---|---|---|---|---|---|---|---|---|")

    dm = s.get("direct_messages")
    dmc = s.get("direct_messages_db_ceiling")
    dmcp = s.get("direct_messages_db_ceiling_with_ping")
    if dm and "closed_loop" in dm:
        c = dm["closed_loop"]
        add(f"| 1 | Direct messages through the database ({dm['pairs']} pairs × {dm['window']} in flight, "
            f"{dm['body_bytes']} B body) | {num(c['messages_per_s'])} msg/s (message_sent) "
            f"| {num(get(dmc, 'per_s'))} INSERT + delivery UPDATE /s (Connector/C, 10 connections; "
            f"p50 {get(dmc, 'latency', 'p50_ms', default=0):.2f} ms); "
            f"{num(get(dmcp, 'per_s'))}/s with a ping before each statement, as the pool lends connections "
            f"| **{r['direct_messages_vs_db_ceiling']:.2f}**; "
            f"**{r.get('direct_messages_vs_db_ceiling_with_ping', 0):.2f}** (vs with ping) "
            f"| forward: {ms(c['forward_latency'])} "
            f"| {per_unit(c['cost'], 'server_cpu_us_per_unit')}/msg "
            f"| {per_unit(c['cost'], 'generator_cpu_us_per_unit')}/msg | {cores(c['usage'])} "
            f"| {bottleneck(c['usage'], nproc, True)} |")
    dmi = s.get("direct_messages_client_id")
    dma = s.get("direct_messages_again")
    if dmi and "closed_loop" in dmi:
        c = dmi["closed_loop"]
        beside = "the mean of 1 and 1c" if dma and "closed_loop" in dma else "1"
        add(f"| 1b | The same, each message with a `client_id` (stored, checked for repeats) "
            f"| {num(c['messages_per_s'])} msg/s ({c.get('errors', 0)} errors) "
            f"| ×{r.get('direct_messages_client_id_vs_without', 0):.2f} the messages/s of {beside}, "
            f"×{r.get('direct_messages_client_id_cpu_vs_without', 0):.2f} its server CPU per message "
            f"| **{r.get('direct_messages_client_id_vs_db_ceiling', 0):.2f}** (vs database) "
            f"| forward: {ms(c['forward_latency'])} "
            f"| {per_unit(c['cost'], 'server_cpu_us_per_unit')}/msg "
            f"| {per_unit(c['cost'], 'generator_cpu_us_per_unit')}/msg | {cores(c['usage'])} "
            f"| {bottleneck(c['usage'], nproc, True)} |")
    if dma and "closed_loop" in dma:
        c = dma["closed_loop"]
        add(f"| 1c | The same as 1 once more, after 1b, on a fresh server "
            f"| {num(c['messages_per_s'])} msg/s | – | – "
            f"| forward: {ms(c['forward_latency'])} "
            f"| {per_unit(c['cost'], 'server_cpu_us_per_unit')}/msg "
            f"| {per_unit(c['cost'], 'generator_cpu_us_per_unit')}/msg | {cores(c['usage'])} "
            f"| {bottleneck(c['usage'], nproc, True)} |")
    rl = s.get("relay")
    echo = s.get("relay_echo_ceiling")
    if rl and "frames_per_s" in rl:
        add(f"| 2 | Typing relay, no database ({rl['pairs']} pairs × {rl['window']} in flight, "
            f"{rl['frame_bytes']} B frames) | {num(rl['frames_per_s'])} frames/s "
            f"| {num(get(echo, 'frames_per_s'))} frames/s Beast echo server "
            f"(p50 {get(echo, 'latency', 'p50_ms', default=0):.2f} ms) "
            f"| **{r['relay_vs_echo_frames']:.2f}** (latency p50 ×{r['relay_vs_echo_p50_latency']:.2f}) "
            f"| {ms(rl['latency'])} | {per_unit(rl['cost'], 'server_cpu_us_per_unit')}/frame "
            f"| {per_unit(rl['cost'], 'generator_cpu_us_per_unit')}/frame | {cores(rl['usage'])} "
            f"| {bottleneck(rl['usage'], nproc, False)} |")
    cap = s.get("capacity")
    capc = s.get("capacity_echo_ceiling")
    if cap and "connect" in cap:
        per = cap["rss_per_connection_bytes"] / 1024
        eper = get(capc, "rss_per_connection_bytes", default=0) / 1024
        add(f"| 3 | Idle capacity: {num(cap['connect']['ready'])} authenticated idle connections "
            f"({cap['connect']['failed']} failed) | {per:.1f} KiB server RSS per connection; all connected "
            f"and authenticated in {cap['connect']['seconds']:.1f} s ({num(cap['connections_per_s'])}/s) "
            f"| echo server: {eper:.1f} KiB per connection, {num(get(capc, 'connections_per_s'))}/s"
            + (f", {per_unit(capc['cost'], 'server_cpu_us_per_unit')} of CPU per accept and handshake "
               if capc and capc.get("cost") else " ")
            + f"| **{r['idle_rss_per_connection_vs_echo']:.2f}** (memory), "
            f"**{r['idle_connect_rate_vs_echo']:.2f}** (set-up rate) | – "
            f"| {per_unit(cap['cost'], 'server_cpu_us_per_unit')}/connection "
            f"| {per_unit(cap['cost'], 'generator_cpu_us_per_unit')}/connection | {cores(cap['usage'])} "
            f"| {bottleneck(cap['usage'], nproc, True)} |")
    st = s.get("login_storm")
    if st and "connect" in st:
        add(f"| 3b | Login storm: {num(st['users'])} distinct users log in at once (each login is "
            f"announced to everyone online) | all authenticated in {st['seconds_until_all_authenticated']:.1f} s, "
            f"last presence after {st['seconds_until_last_presence']:.1f} s; {num(st['presence_frames'])} "
            f"presence frames, {num(st['presence_frames_per_s'])}/s | – | – | – "
            f"| {per_unit(st['cost'], 'server_cpu_us_per_unit')}/frame "
            f"| {per_unit(st['cost'], 'generator_cpu_us_per_unit')}/frame | {cores(st['usage'])} "
            f"| {bottleneck(st['usage'], nproc, False)} |")
    fan = get(cap, "fanout")
    if fan:
        add(f"| 4 | Presence fan-out: one change reaches {num(fan['receivers'])} connections "
            f"({fan['repeats']} changes, {fan['incomplete']} incomplete) "
            f"| until all received: p50 {fan['until_all'].get('p50_ms', 0):.0f} ms; "
            f"{num(fan['frames_per_s_while_fanning_out'])} frames/s while fanning out "
            f"| {num(get(echo, 'frames_per_s'))} frames/s echo server "
            f"| **{r['fanout_frames_vs_echo_frames']:.2f}** | until all: {ms(fan['until_all'])}; "
            f"first: {ms(fan['until_first'])} | {per_unit(fan['cost'], 'server_cpu_us_per_unit')}/frame "
            f"| {per_unit(fan['cost'], 'generator_cpu_us_per_unit')}/frame | {cores(fan['usage'])} "
            f"| {bottleneck(fan['usage'], nproc, False)} |")
    au = s.get("auth")
    auc = s.get("auth_db_ceiling")
    aucp = s.get("auth_db_ceiling_with_ping")
    tv = s.get("token_verification")
    if au and "auths_per_s" in au:
        add(f"| 5 | Authentication ({au['connections']} connections × {au['window']} in flight, "
            f"valid tokens, one account) | {num(au['auths_per_s'])} auth/s "
            f"| {num(get(auc, 'per_s'))} username SELECT + status UPDATE /s (Connector/C, 10 connections); "
            f"{num(get(aucp, 'per_s'))}/s with a ping before each statement; "
            f"token check alone {num(2 * get(tv, 'verifications_per_s_one_thread', default=0))}/s on {nproc} cores "
            f"| **{r['auth_vs_db_ceiling']:.2f}** (vs database), "
            f"**{r.get('auth_vs_db_ceiling_with_ping', 0):.2f}** (vs with ping), {r['auth_vs_verification_two_cores']:.3f} "
            f"(vs token check) | {ms(au['latency'])} "
            f"| {per_unit(au['cost'], 'server_cpu_us_per_unit')}/auth "
            f"| {per_unit(au['cost'], 'generator_cpu_us_per_unit')}/auth | {cores(au['usage'])} "
            f"| {bottleneck(au['usage'], nproc, True)} |")

    sy = s.get("sync")
    if sy and "per_s" in sy:
        add(f"| 6 | Sync: one client catches up on {num(sy['stored'])} stored messages "
            f"({sy['requests']} requests of up to 200) | {num(sy['per_s'])} msg/s "
            f"({sy['seconds']:.2f} s) | – | – | per page: {ms(sy['page_latency'])} "
            f"| {per_unit(sy['cost'], 'server_cpu_us_per_unit')}/msg "
            f"| {per_unit(sy['cost'], 'generator_cpu_us_per_unit')}/msg | {cores(sy['usage'])} "
            f"| {bottleneck(sy['usage'], nproc, True)} |")

    floor = doc.get("send_ceiling")
    rl = s.get("relay")
    if cap or floor:
        add("")
        add("## Cost per connection and per delivery against the floor")
        add("")
        if floor:
            add(f"The floor, measured in the same run: a minimal program writing one {floor['frame_bytes']}-byte "
                f"frame to each of {num(floor['connections'])} connected loopback sockets costs "
                f"{floor['send_us_per_frame']:.2f} µs of CPU per frame with one `send()` each, "
                + (f"{floor['uring_us_per_frame']:.2f} µs per frame with the sends submitted through "
                   f"io_uring, {floor['uring_batch']} with one system call, "
                   if floor.get('uring_us_per_frame') else "")
                + f"and {floor['writev_us_per_frame']:.2f} µs per frame with one `writev()` of "
                f"{floor['writev_batch']} frames to one socket.")
            add("")
        send_us = floor["send_us_per_frame"] if floor else 0

        def vs_send(v):
            return f"{v / send_us:.1f}×" if send_us and v else "–"

        add("| Figure | Measured | × one `send()` | Goal |")
        add("|---|---|---|---|")
        if cap and "rss_per_connection_bytes" in cap:
            add(f"| RSS per idle authenticated connection ({num(cap['connect']['ready'])} connections) "
                f"| {cap['rss_per_connection_bytes'] / 1024:.1f} KiB | – | ≤ 4 KiB |")
        if fan:
            v = fan["cost"]["server_cpu_us_per_unit"]
            add(f"| Server CPU per delivered presence frame (one change to {num(fan['receivers'])}) "
                f"| {v:.1f} µs | {vs_send(v)} | ≤ 5 µs |")
        if rl and "cost" in rl:
            v = rl["cost"]["server_cpu_us_per_unit"]
            add(f"| Server CPU per relayed typing frame | {v:.1f} µs | {vs_send(v)} | ≤ 6.5 µs |")
        if cap and "cost" in cap:
            v = cap["cost"]["server_cpu_us_per_unit"]
            echo_v = get(capc, "cost", "server_cpu_us_per_unit", default=0)
            echo_note = (f" (a Beast echo server's accept and handshake alone, same run: {echo_v:.0f} µs)"
                         if echo_v else "")
            add(f"| Server CPU per connect + authenticate | {v:.0f} µs{echo_note} | {vs_send(v)} | ≤ 150 µs |")
        if fan:
            add(f"| Fan-out to {num(fan['receivers'])}: all received, p99 "
                f"| {fan['until_all'].get('p99_ms', 0):.0f} ms | – | ≤ 40 ms |")
        if cap and cap.get("kernel_tcp_memory_bytes_after") and cap["connect"]["ready"]:
            k = (cap["kernel_tcp_memory_bytes_after"] - cap["kernel_tcp_memory_bytes_before"]) / cap["connect"]["ready"]
            # A machine-wide counter: idle sockets hold no buffer pages, so
            # what other sockets freed meanwhile can outweigh them.
            shown = f"{k / 1024:.1f} KiB" if k >= 51.2 else "≈ 0 (idle sockets hold no buffer pages)"
            add(f"| Kernel TCP buffer memory per connection, both loopback ends (sockstat; not in the RSS) "
                f"| {shown} | – | – |")
        left = get(cap, "after_leaving")
        if left:
            back = left["seconds_until_within_20_percent"]
            add(f"| RSS 15 s after the crowd closed (before it came: {left['rss_before_bytes'] / 2**20:.1f} MiB) "
                f"| {left['rss_15s_after_bytes'] / 2**20:.1f} MiB"
                f"{f', within 20 % after {back:.1f} s' if back >= 0 else ', not back within 20 %'} "
                f"| – | within 20 % |")

    sweep = get(dm, "sweep", default=[])
    if sweep:
        add("")
        add("## Forward latency against offered load (scenario 1, open loop)")
        add("")
        add("Messages leave on a fixed schedule whatever the server answers and each is timed "
            "from when it was due, so queueing shows up in the latency instead of slowing the "
            "generator down.")
        add("")
        add("| Offered msg/s | Delivered msg/s | Forward latency p50 / p99 / p99.9 (ms) "
            "| Server CPU per message | Cores used |")
        add("|---|---|---|---|---|")
        for p in sweep:
            add(f"| {num(p['offered_per_s'])} ({p['fraction']:.0%}) | {num(p['delivered_per_s'])} "
                f"| {ms(p['forward_latency'])} | {per_unit(p['cost'], 'server_cpu_us_per_unit')} "
                f"| {cores(p['usage'])} |")
        add("")
        add("![Forward latency against offered message rate](latency.svg)")

    cluster_section(s, add)

    if s.get("presence_scope"):
        add("")
        add("## Presence to everyone and to mutual contacts")
        add("")
        scope_table(s["presence_scope"], add)
        add("")
        add("Goals and how the crowds were made: [presence-scope.md](presence-scope.md).")

    if s.get("devices"):
        add("")
        add("## Devices: messages to every device, claims of keys, idle device connections")
        add("")
        report_devices.summary(s["devices"], add)
        add("")
        add("The runs and their figures: [devices.md](devices.md).")

    if s.get("ha"):
        add("")
        add("## Replicated set-ups: Galera and Redis Sentinel")
        add("")
        report_ha.summary(s["ha"], add)
        add("")
        add("The runs and their figures: [ha.md](ha.md).")

    if s.get("push"):
        add("")
        add("## Push: offline devices told that they have mail")
        add("")
        report_push.summary(s["push"], add)
        add("")
        add("The runs and their figures: [push.md](push.md).")

    if s.get("siege_goals"):
        add("")
        add("## The siege: honest clients beside hostile and slow ones")
        add("")
        add(f"{get(s, 'siege', 'pairs')} honest pairs exchange messages at 1 a second each way while, in parallel, "
            "attackers try each way one client could cost the server; beside the same load alone.")
        add("")
        siege_summary(s, add, "siege.md")

    add("")
    add("Raw figures: [latest.json](latest.json). Reproduce with `bash bench/run.sh`.")
    with open(os.path.join(out, "latest.md"), "w") as f:
        f.write("\n".join(lines) + "\n")

    # The latency curve.
    with open(os.path.join(out, "latency.dat"), "w") as f:
        f.write("# offered_per_s delivered_per_s p50_ms p99_ms p999_ms\n")
        for p in sweep:
            lat = p["forward_latency"]
            if lat.get("count"):
                f.write(f"{p['offered_per_s']:.1f} {p['delivered_per_s']:.1f} "
                        f"{lat['p50_ms']:.4f} {lat['p99_ms']:.4f} {lat['p999_ms']:.4f}\n")
    closed = get(dm, "closed_loop", "messages_per_s", default=0) or 0
    ceiling = get(dmc, "per_s", default=0) or 0
    with open(os.path.join(out, "latency.gp"), "w") as f:
        f.write(f"""set terminal svg size 800,480 dynamic enhanced font 'sans,12' background rgb 'white'
set output 'latency.svg'
set title "Wrenspeak: forward latency of direct messages against offered rate\\n{{/*0.8 {now}, {nproc} cores, {m['cpu']}, innodb\\\\_flush\\\\_log\\\\_at\\\\_trx\\\\_commit={flush}}}"
set xlabel 'offered messages per second (open loop, {get(dm, "pairs", default=0)} sender-recipient pairs)'
set ylabel 'send -> delivered latency (ms)'
set logscale y
set grid
set key top left
set xrange [0:*]
""")
        if closed > 0:
            f.write(f"set arrow from {closed:.1f}, graph 0 to {closed:.1f}, graph 1 nohead dashtype 2 lc rgb 'gray40'\n")
            f.write(f"set label 'closed-loop maximum {closed:,.0f}/s' at {closed:.1f}, graph 0.95 right offset -0.5,0\n")
        if ceiling > 0:
            f.write(f"set label 'database ceiling (Connector/C, same statements): {ceiling:,.0f}/s' "
                    f"at graph 0.02, graph 0.05\n")
        dat = "latency.dat"
        f.write(f"plot '{dat}' using 1:3 with linespoints lw 2 pt 7 title 'p50', \\\n"
                f"     '{dat}' using 1:4 with linespoints lw 2 pt 5 title 'p99', \\\n"
                f"     '{dat}' using 1:5 with linespoints lw 2 pt 9 title 'p99.9'\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
