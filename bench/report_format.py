"""The formatting the benchmark reports share: numbers, latencies, costs
per unit and cores used as the tables show them, the goals' table, and
writing a report while keeping the notes a person added below its mark.
"""

NOTES_MARK = "<!-- Notes below this line are kept when bench/report.py rewrites this file. -->"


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


def verdict(met):
    return "**met**" if met else "**missed**"


def goals_table(d, add):
    add("| Goal | Measured | |")
    add("|---|---|---|")
    for g in d.get("goals", []):
        add(f"| {g['goal'][0].upper() + g['goal'][1:]} | {g['shown']} | {verdict(g['met'])} |")


def write_keeping_notes(path, lines):
    """Writes `lines` to `path`, keeping what followed NOTES_MARK there."""
    notes = ""
    try:
        with open(path) as f:
            old = f.read()
        if NOTES_MARK in old:
            notes = old[old.index(NOTES_MARK):]
    except OSError:
        pass
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
        if notes:
            f.write("\n" + notes)
