#!/usr/bin/env python3
"""Turns wrenspeak-bench's JSON into the results table (latest.md) and the
gnuplot input for the latency curve (latency.dat, latency.gp -> latency.svg).

Usage: report.py RESULTS.json OUTPUT_DIR
"""

import datetime
import json
import os
import platform
import sys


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


def get(d, *path, default=None):
    for key in path:
        if not isinstance(d, dict) or key not in d:
            return default
        d = d[key]
    return d


def num(v, digits=0):
    if v is None:
        return "–"
    if digits == 0:
        return f"{v:,.0f}"
    return f"{v:,.{digits}f}"


def ms(lat):
    if not lat or not lat.get("count"):
        return "–"

    def one(v):
        return f"{v:.2f}" if v < 10 else f"{v:.1f}" if v < 100 else f"{v:.0f}"

    return f"{one(lat['p50_ms'])} / {one(lat['p99_ms'])} / {one(lat['p999_ms'])}"


def cores(u):
    if not u:
        return "–"
    return (f"{u['server_cores']:.2f} / {u['database_cores']:.2f} / "
            f"{u['generator_cores']:.2f} / {u.get('other_cores', 0):.2f}")


def per_unit(cost, key):
    if not cost:
        return "–"
    v = cost[key]
    return f"{v:.1f} µs" if v < 100 else f"{v:,.0f} µs"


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
