from quellmark.diff.model import DiffEntry

# `for entry in entries` walks an exact list or tuple by index (re-checking the
# length at every step) and any other iterable through its iterator; sorted()
# computes each key once, in kept order, before comparing anything.


def rank_top_regressions(entries, *, limit=10):
    kept = []
    for entry in entries:
        if float(entry.delta) > 0:
            kept.append(entry)
    ranked = sorted(kept, key=lambda entry: (-float(entry.delta), entry.kind, entry.name))
    return [
        {
            "kind": entry.kind,
            "name": entry.name,
            "delta": entry.delta,
            "delta_pct": entry.delta_pct,
            "status": entry.status,
        }
        for entry in ranked[:limit]
    ]


def rank_top_reductions(entries, *, limit=10):
    kept = []
    for entry in entries:
        if float(entry.delta) < 0:
            kept.append(entry)
    ranked = sorted(kept, key=lambda entry: (float(entry.delta), entry.kind, entry.name))
    return [
        {
            "kind": entry.kind,
            "name": entry.name,
            "delta": entry.delta,
            "delta_pct": entry.delta_pct,
            "status": entry.status,
        }
        for entry in ranked[:limit]
    ]


def added_large_symbols(entries, *, min_size_bytes=1024):
    kept = []
    for entry in entries:
        if entry.kind == "symbol" and entry.status == "added" and int(entry.current) >= min_size_bytes:
            kept.append(entry)
    ranked = sorted(kept, key=lambda entry: (-int(entry.current), entry.name))
    return [
        {"name": entry.name, "size": int(entry.current), "min_size_bytes": min_size_bytes}
        for entry in ranked
    ]
