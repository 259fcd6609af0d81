#!/usr/bin/env python3
"""Turns the scaling scenario set's scaling.json (bench/scaling.sh) into
scaling.md: per scenario and core count, throughput at saturation, server
CPU per unit of work, p99 and the saturation flags, for each server binary
of the run, and the figures on 8 cores against those on 2.

Usage: report_scaling.py SCALING.json OUTPUT_DIR
"""

import datetime
import json
import os
import sys

from report_format import get, num, verdict, write_keeping_notes

# (key, title, throughput path, its unit, cost path, unit of work, latency path, usage path)
SCENARIOS = [
    ("relay", "Typing relay (no database)", ("relay", "frames_per_s"), "frames/s",
     ("relay", "cost", "server_cpu_us_per_unit"), "frame", ("relay", "latency"), ("relay", "usage")),
    ("relay_fixed", "Typing relay at a fixed offered load (open loop, the same on every core count)",
     ("relay_fixed", "frames_per_s"), "frames/s", ("relay_fixed", "cost", "server_cpu_us_per_unit"), "frame",
     ("relay_fixed", "latency"), ("relay_fixed", "usage")),
    ("fanout", "Presence fan-out to idle connections", ("capacity", "fanout", "frames_per_s_while_fanning_out"),
     "frames/s", ("capacity", "fanout", "cost", "server_cpu_us_per_unit"), "frame",
     ("capacity", "fanout", "until_all"), ("capacity", "fanout", "usage")),
    ("storm", "Login storm (every login announced to everyone online)", ("login_storm", "presence_frames_per_s"),
     "frames/s", ("login_storm", "cost", "server_cpu_us_per_unit"), "presence frame", None,
     ("login_storm", "usage")),
    ("direct", "Stored direct messages (closed loop)", ("direct_messages", "closed_loop", "messages_per_s"), "msg/s",
     ("direct_messages", "closed_loop", "cost", "server_cpu_us_per_unit"), "message",
     ("direct_messages", "closed_loop", "forward_latency"), ("direct_messages", "closed_loop", "usage")),
    ("connect", "Connect + authenticate", ("capacity", "connections_per_s"), "conn/s",
     ("capacity", "cost", "server_cpu_us_per_unit"), "connection", None, ("capacity", "usage")),
]


def flags(u, cores, generator_threads):
    """What limited the run: the server's, the generator's or the database's CPU."""
    if not u or not u.get("wall_s"):
        return "–"
    out = []
    if u["server_cores"] >= 0.85 * cores:
        out.append("server CPU-bound")
    if u["generator_cores"] >= 0.85 * generator_threads:
        out.append("**generator CPU-bound**")
    if u["database_cores"] >= 0.85:
        out.append("**DB-bound**")
    return ", ".join(out) or "none saturated"


def mean(values):
    values = [v for v in values if v is not None]
    return sum(values) / len(values) if values else None


def figures(runs, binary, cores, scenario):
    _, _, tput, _, cost, _, lat, usage = scenario
    chosen = [r for r in runs if r["binary"] == binary and r["cores"] == cores]
    if not chosen:
        return None
    p99 = [get(r["scenarios"], *lat, "p99_ms") for r in chosen] if lat else []
    return {
        "throughput": mean([get(r["scenarios"], *tput) for r in chosen]),
        "cost": mean([get(r["scenarios"], *cost) for r in chosen]),
        "p99": mean(p99) if p99 else None,
        "usage": get(chosen[-1]["scenarios"], *usage),
    }


def ratio(a, b):
    return None if a is None or not b else a / b


def main():
    with open(sys.argv[1]) as f:
        doc = json.load(f)
    out_dir = sys.argv[2]
    runs = doc["runs"]
    gen_threads = doc.get("generator_threads", 1)
    binaries = [b for b in ("before", "after") if any(r["binary"] == b for r in runs)]
    core_counts = sorted({r["cores"] for r in runs})
    lines = []
    add = lines.append
    add("# Scaling with cores")
    add("")
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    mode = runs[0].get("mode", "?") if runs else "?"
    add(f"- **Date**: {stamp} ({mode} run, `nproc` = {os.cpu_count()})")
    if doc.get("separate_cores"):
        add(f"- **Layout**: server on cores 0..k-1 (`taskset`, `IO_THREADS` = k); load generator on cores "
            f"{doc['generator_cores']} ({gen_threads} threads); MariaDB on core {doc['database_core']}")
    else:
        add("- **Layout**: the machine is too small for cores of their own: server, generator and database share them")
    add("- **Binaries**: " + (", ".join(binaries) or "none") +
        " (before: main before this change; after: this build), alternated in the same run")
    add("- Server CPU per unit is the server's utime + stime over the measured window divided by the work done; "
        "flags: a process is saturated when it used at least 85 % of the cores it had")
    add("")
    for scenario in SCENARIOS:
        key, title, _, unit, _, per, lat, _ = scenario
        add(f"## {title}")
        add("")
        add(f"| Binary | Cores | Throughput ({unit}) | Server CPU per {per} | p99 (ms) | Cores used server / DB / "
            "generator | Saturation |")
        add("|---|---|---|---|---|---|---|")
        for b in binaries:
            for k in core_counts:
                f = figures(runs, b, k, scenario)
                if not f:
                    continue
                u = f["usage"] or {}
                used = (f"{u.get('server_cores', 0):.2f} / {u.get('database_cores', 0):.2f} / "
                        f"{u.get('generator_cores', 0):.2f}") if u else "–"
                cost = "–" if f["cost"] is None else f"{f['cost']:.1f} µs"
                p99 = "–" if f["p99"] is None else f"{f['p99']:.2f}"
                add(f"| {b} | {k} | {num(f['throughput'])} | {cost} | {p99} | {used} | "
                    f"{flags(f['usage'], k, gen_threads)} |")
        add("")
    # Idle connections.
    add("## Idle connections")
    add("")
    add("| Binary | Cores | Connections | Server CPU (% of one core) |")
    add("|---|---|---|---|")
    for b in binaries:
        for k in core_counts:
            chosen = [r for r in runs if r["binary"] == b and r["cores"] == k]
            pct = mean([get(r["scenarios"], "capacity", "idle", "server_core_percent") for r in chosen])
            conns = get(chosen[-1]["scenarios"], "capacity", "idle", "connections") if chosen else None
            if pct is not None:
                add(f"| {b} | {k} | {num(conns)} | {pct:.2f} % |")
    add("")
    # Against the goals: 8 cores against 2.
    if 2 in core_counts and 8 in core_counts:
        add("## 8 cores against 2")
        add("")
        add("Goals: server CPU per unit on 8 cores at most 1.15× the figure on 2; the typing relay and the presence "
            "fan-out carry at least 3× as much on 8 with p99 no worse.")
        add("")
        add("| Scenario | Binary | CPU per unit 8 / 2 | Throughput 8 / 2 | p99 8 / 2 | Goal |")
        add("|---|---|---|---|---|---|")
        summary = {}
        for scenario in SCENARIOS:
            key, title = scenario[0], scenario[1]
            for b in binaries:
                f2, f8 = figures(runs, b, 2, scenario), figures(runs, b, 8, scenario)
                if not f2 or not f8:
                    continue
                c, t, p = ratio(f8["cost"], f2["cost"]), ratio(f8["throughput"], f2["throughput"]), \
                    ratio(f8["p99"], f2["p99"])
                met = c is not None and c <= 1.15
                if key in ("relay", "fanout"):
                    met = met and t is not None and t >= 3 and (p is None or p <= 1.0)
                summary.setdefault(key, {})[b] = {"cpu_per_unit_8_over_2": c, "throughput_8_over_2": t,
                                                  "p99_8_over_2": p, "met": met}
                fmt = lambda v: "–" if v is None else f"{v:.2f}"
                add(f"| {title} | {b} | {fmt(c)} | {fmt(t)} | {fmt(p)} | {verdict(met) if b == 'after' else '–'} |")
        add("")
        doc["eight_over_two"] = summary
        with open(sys.argv[1], "w") as f:
            json.dump(doc, f, indent=1)
    add("Raw figures: [scaling.json](scaling.json). Reproduce with "
        "`WRENSPEAK_BEFORE_BINARY=/path/to/main/wrenspeak-server bash bench/run.sh --scenarios scaling`.")
    add("")
    write_keeping_notes(os.path.join(out_dir, "scaling.md"), lines)


if __name__ == "__main__":
    main()
