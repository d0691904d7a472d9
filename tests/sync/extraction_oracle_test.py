#!/usr/bin/python3
"""Delta extraction against an oracle written here from the stored tables alone.

For random libraries (nested collections, tags, live and trashed bookmarks, links added and
removed, feeds, plain and merged tombstones, clocks of several origins) and peer vectors
(empty, partial, covering everything, naming unknown replicas), the groups of an extraction
resumed to its end, at several byte budgets and batch limits, must equal the oracle's as
JSON values in key order, with `covers`, `last` and `remaining` as the extraction promises.
A change made between calls to a record before the resume point waits for the next
extraction and is not claimed by this one's `covers`.

usage: extraction_oracle_test.py NT_SYNC_TOOL ROUNDS
"""

import json
import math
import os
import random
import sqlite3
import subprocess
import sys
import tempfile
import uuid

TOOL = sys.argv[1]
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 12

COLUMNS = {
    0: ("collections", ["name", "color", "icon", "position_key", "parent_id"],
        ["name", "color", "icon", "position", "parent"]),
    1: ("tags", ["name"], ["name"]),
    2: ("bookmarks",
        ["url", "title", "description", "image_url", "favicon_url", "notes", "is_favorite",
         "collection_id", "triaged_at", "deleted_at", "source", "source_name", "created_at",
         "reading_at", "reading_progress", "read_at", "site_name"],
        ["url", "title", "description", "image_url", "favicon_url", "notes", "is_favorite",
         "collection", "triaged_at", "deleted_at", "source", "source_name", "created_at",
         "reading_at", "reading_progress", "read_at", "site_name"]),
    4: ("feeds", ["url", "title", "destination"], ["url", "title", "destination"]),
}
KIND_ENTITY = {"collection": 0, "tag": 1, "bookmark": 2, "feed": 4}


class Tool:
    """One nt-sync-tool for the whole run, given its commands a line each (starting a process
    of the instrumented build costs more than most commands)."""

    def __init__(self):
        self.p = None

    def __call__(self, *args, ordered=False):
        if self.p is None:
            self.p = subprocess.Popen([TOOL, "batch"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
        self.p.stdin.write(json.dumps({"args": list(args), "ordered": ordered}) + "\n")
        self.p.stdin.flush()
        lines = []
        while True:
            line = self.p.stdout.readline()
            if not line:
                self.p.stdin.close()
                self.p.wait()
                raise SystemExit(f"nt-sync-tool {' '.join(args)} failed: {self.p.stderr.read()}")
            if line == ".\n":
                return "".join(lines)
            lines.append(line)


tool = Tool()


def typed(v):
    """JSON values compared with their number kinds: 1 and 1.0 differ."""
    if isinstance(v, bool) or v is None or isinstance(v, str):
        return v
    if isinstance(v, float):
        return ("float", v)
    if isinstance(v, int):
        return ("int", v)
    if isinstance(v, list):
        return [typed(x) for x in v]
    return {k: typed(x) for k, x in v.items()}


def oracle(db, peer):
    """The groups, in key order, and the library's vector."""
    con = sqlite3.connect(db)
    origins = dict(con.execute("SELECT id, origin FROM sync_origins"))
    snapshot = {origins[o]: c for o, c in con.execute("SELECT origin, counter FROM sync_vector")}

    def covered(origin, counter):
        return counter <= peer.get(origins[origin], 0)

    def clock(h, o, c):
        return {"hlc": h, "replica": origins[o], "counter": c}

    keys = set()
    for entity, row, origin, counter in con.execute(
            "SELECT entity, row, origin, counter FROM sync_clock"):
        if not covered(origin, counter):
            keys.add((entity * 2, row))
    for kind, rowid, origin, counter in con.execute(
            "SELECT kind, rowid, origin, counter FROM tombstones WHERE hlc IS NOT NULL AND "
            "origin IS NOT NULL AND counter IS NOT NULL"):
        if kind in KIND_ENTITY and not covered(origin, counter):
            keys.add((KIND_ENTITY[kind] * 2 + 1, rowid))

    def collection_uid(cid):
        r = con.execute("SELECT uid FROM collections WHERE id = ?", (cid,)).fetchone()
        return r[0] if r else None

    groups = []
    for kind, row in sorted(keys):
        if kind % 2 == 1:
            uid, k, h, o, c, merged = con.execute(
                "SELECT uid, kind, hlc, origin, counter, merged_into FROM tombstones "
                "WHERE rowid = ?", (row,)).fetchone()
            groups.append({"entity": ["collection", "tag", "bookmark", "link", "feed"][kind // 2],
                           "uid": uid, "gone": {"clock": clock(h, o, c), "merged_into": merged}})
        elif kind == 6:
            b = con.execute("SELECT uid FROM bookmarks WHERE id = ?", (row,)).fetchone()
            if not b:
                continue
            fields = []
            for tag, h, o, c in con.execute(
                    "SELECT field, hlc, origin, counter FROM sync_clock WHERE entity = 3 AND "
                    "row = ? ORDER BY field", (row,)):
                if covered(o, c):
                    continue
                t = con.execute("SELECT uid FROM tags WHERE id = ?", (tag,)).fetchone()
                if not t:
                    continue
                present = con.execute("SELECT count(*) FROM bookmark_tags WHERE bookmark_id = ? "
                                      "AND tag_id = ?", (row, tag)).fetchone()[0] > 0
                fields.append({"field": t[0], "value": present, "clock": clock(h, o, c)})
            if fields:
                groups.append({"entity": "link", "uid": b[0], "fields": fields})
        else:
            entity = kind // 2
            table, cols, wire = COLUMNS[entity]
            rec = con.execute(f"SELECT uid, {', '.join(cols)} FROM {table} WHERE id = ?",
                              (row,)).fetchone()
            if not rec:
                continue
            clocks = {f: (h, o, c) for f, h, o, c in con.execute(
                "SELECT field, hlc, origin, counter FROM sync_clock WHERE entity = ? AND row = ?",
                (entity, row))}
            fields = []
            for j, name in enumerate(wire):
                ck = clocks.get(j, clocks.get(-1))
                if ck is None or covered(ck[1], ck[2]):
                    continue
                v = rec[j + 1]
                if isinstance(v, int):
                    if entity == 2 and j == 6:
                        v = v != 0
                    elif (entity == 2 and j == 7) or (entity == 0 and j == 4):
                        v = collection_uid(v)
                    elif entity == 2 and j == 14:
                        v = float(v)
                elif isinstance(v, float):
                    v = v if math.isfinite(v) else None
                elif isinstance(v, bytes):
                    v = None
                fields.append({"field": name, "value": v, "clock": clock(*ck)})
            if fields:
                groups.append({"entity": ["collection", "tag", "bookmark", "link", "feed"][entity],
                               "uid": rec[0], "fields": fields})
    con.close()
    return groups, snapshot


def q(s):
    return "'" + s.replace("'", "''") + "'"


def random_library(folder, rng):
    db = os.path.join(folder, "noraltac.db")
    sql = []
    ncol = rng.randint(1, 6)
    for i in range(1, ncol + 1):
        parent = rng.randint(1, i - 1) if i > 1 and rng.random() < 0.6 else None
        sql.append(f"INSERT INTO collections (uid, name, created_at, parent_id, color) VALUES "
                   f"({q(str(uuid.UUID(int=rng.getrandbits(128), version=4)))}, 'C{i} \"é\"\\n', "
                   f"'2024-01-01T00:00:00.000Z', {parent if parent else 'NULL'}, "
                   f"{'NULL' if rng.random() < 0.5 else q('red')});")
    ntag = rng.randint(0, 5)
    for i in range(1, ntag + 1):
        sql.append(f"INSERT INTO tags (uid, name, created_at) VALUES "
                   f"({q(str(uuid.UUID(int=rng.getrandbits(128), version=4)))}, 't{i}', "
                   f"'2024-01-01T00:00:00.000Z');")
    nb = rng.randint(0, 25)
    for i in range(1, nb + 1):
        coll = rng.choice([None, rng.randint(1, ncol), 999])
        progress = rng.choice(["0", "1", "0.25"])
        sql.append(
            "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at, deleted_at, "
            "is_favorite, reading_progress, notes) VALUES "
            f"({q(str(uuid.UUID(int=rng.getrandbits(128), version=4)))}, "
            f"'https://example.com/{i}?x=\"1\"', 'Title {i} ' || char(1) || char(10) || ' ✓', 'example.com', "
            "'2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z', "
            f"{q('2024-03-01T00:00:00.000Z') if rng.random() < 0.3 else 'NULL'}, "
            f"{rng.randint(0, 1)}, {progress}, {q('n' * rng.randint(0, 300)) if rng.random() < 0.5 else 'NULL'});")
        if coll is not None and coll != 999:
            sql.append(f"UPDATE bookmarks SET collection_id = {coll} WHERE id = {i};")
    for b in range(1, nb + 1):
        for t in range(1, ntag + 1):
            if rng.random() < 0.3:
                sql.append(f"INSERT INTO bookmark_tags (bookmark_id, tag_id) VALUES ({b}, {t});")
    for i in range(rng.randint(0, 3)):
        sql.append(f"INSERT INTO feeds (uid, url, title, created_at, updated_at) VALUES "
                   f"({q(str(uuid.UUID(int=rng.getrandbits(128), version=4)))}, "
                   f"'https://feeds.example/{i}', NULL, '2024-01-01T00:00:00.000Z', "
                   f"'2024-01-01T00:00:00.000Z');")
    for i in range(rng.randint(0, 3)):
        sql.append(f"INSERT INTO tombstones (uid, kind, deleted_at, purged_at) VALUES "
                   f"({q(str(uuid.UUID(int=rng.getrandbits(128), version=4)))}, "
                   f"{q(rng.choice(['bookmark', 'tag', 'collection', 'feed']))}, "
                   "'2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z');")
    script = os.path.join(folder, "fill.sql")
    with open(script, "w") as f:
        f.write("\n".join(sql))
    tool("exec", db, script)
    replica = str(uuid.UUID(int=rng.getrandbits(128), version=4))
    tool("install", db, replica)

    # Changes while capture is on: edits, links added and removed, deletions, a merge.
    sql = []
    for b in range(1, nb + 1):
        r = rng.random()
        if r < 0.2:
            sql.append(f"UPDATE bookmarks SET title = 'Edited {b}', is_favorite = 1 - is_favorite "
                       f"WHERE id = {b};")
        elif r < 0.25:
            sql.append(f"UPDATE bookmarks SET reading_progress = 0.5 WHERE id = {b};")
    for b in range(1, nb + 1):
        for t in range(1, ntag + 1):
            if rng.random() < 0.1:
                sql.append(f"DELETE FROM bookmark_tags WHERE bookmark_id = {b} AND tag_id = {t};")
            elif rng.random() < 0.1:
                sql.append(f"INSERT OR IGNORE INTO bookmark_tags (bookmark_id, tag_id) VALUES ({b}, {t});")
    if nb and rng.random() < 0.7:
        b = rng.randint(1, nb)
        sql.append(f"INSERT OR REPLACE INTO tombstones (uid, kind, deleted_at, purged_at) SELECT uid, "
                   f"'bookmark', '2024-05-01T00:00:00.000Z', '2024-05-01T00:00:00.000Z' FROM bookmarks "
                   f"WHERE id = {b}; DELETE FROM bookmarks WHERE id = {b};")
    if ntag >= 2 and rng.random() < 0.7:
        sql.append("INSERT OR REPLACE INTO tombstones (uid, kind, deleted_at, purged_at) SELECT uid, 'tag', "
                   "'2024-05-01T00:00:00.000Z', '2024-05-01T00:00:00.000Z' FROM tags WHERE id = 2;"
                   "UPDATE tombstones SET merged_into = (SELECT uid FROM tags WHERE id = 1) WHERE uid = "
                   "(SELECT uid FROM tags WHERE id = 2); DELETE FROM tags WHERE id = 2;")
    if ncol >= 3 and rng.random() < 0.5:
        sql.append(f"INSERT OR REPLACE INTO tombstones (uid, kind, deleted_at, purged_at) SELECT uid, "
                   f"'collection', '2024-05-01T00:00:00.000Z', '2024-05-01T00:00:00.000Z' FROM "
                   f"collections WHERE id = {ncol}; DELETE FROM collections WHERE id = {ncol};")
    if ncol >= 2:
        sql.append("UPDATE collections SET name = 'Renamed' WHERE id = 2;")
    script = os.path.join(folder, "change.sql")
    with open(script, "w") as f:
        f.write("\n".join(sql) + "\n")
    tool("exec", db, script)

    # Clocks of other origins, as received changes leave them.
    con = sqlite3.connect(db)
    others = []
    for _ in range(rng.randint(0, 2)):
        other = str(uuid.UUID(int=rng.getrandbits(128), version=4))
        con.execute("INSERT INTO sync_origins (origin) VALUES (?)", (other,))
        oid = con.execute("SELECT id FROM sync_origins WHERE origin = ?", (other,)).fetchone()[0]
        top = 0
        for entity, row, field in con.execute(
                "SELECT entity, row, field FROM sync_clock").fetchall():
            if rng.random() < 0.3:
                top += rng.randint(1, 3)
                con.execute("UPDATE sync_clock SET origin = ?, counter = ?, hlc = hlc + 1 WHERE "
                            "entity = ? AND row = ? AND field = ?", (oid, top, entity, row, field))
        for (rowid,) in con.execute("SELECT rowid FROM tombstones WHERE hlc IS NOT NULL").fetchall():
            if rng.random() < 0.3:
                top += 1
                con.execute("UPDATE tombstones SET origin = ?, counter = ? WHERE rowid = ?",
                            (oid, top, rowid))
        con.execute("INSERT INTO sync_vector (origin, counter) VALUES (?, ?)", (oid, top))
        others.append(other)
    con.commit()
    con.close()
    return db, replica


def peer_vectors(snapshot, rng):
    yield "empty", {}
    partial = {r: rng.randint(0, c) for r, c in snapshot.items() if rng.random() < 0.8}
    yield "partial", partial
    yield "covering", dict(snapshot)
    unknown = dict(partial)
    unknown[str(uuid.UUID(int=rng.getrandbits(128), version=4))] = rng.randint(1, 50)
    yield "unknown replica", unknown


ORDERED = {"value": "0"}


def run_extraction(db, peer, budget, limit, between=None):
    args = ["extract", db, json.dumps(peer), str(budget), str(limit)]
    if between:
        args.append(between)
    return [json.loads(line) for line in tool(*args, ordered=ORDERED["value"] == "1").splitlines()]


def check(db, name, peer, budget, limit, expected, snapshot):
    calls = run_extraction(db, peer, budget, limit)
    got = []
    for i, call in enumerate(calls):
        assert 1 <= len(call["batches"]) <= max(limit, 1), (name, call)
        final = i == len(calls) - 1
        for j, batch in enumerate(call["batches"]):
            is_last = final and j == len(call["batches"]) - 1
            assert batch["last"] == is_last, (name, i, j)
            if is_last:
                want = dict(peer)
                for r, c in snapshot.items():
                    want[r] = max(want.get(r, 0), c)
                assert batch["covers"] == want, (name, batch["covers"], want)
            else:
                assert batch["covers"] == peer, name
                assert batch["groups"], (name, "a batch before the last is empty")
            sizes = [len(json.dumps(g, separators=(",", ":"), ensure_ascii=False)) for g in batch["groups"]]
            assert sum(sizes[:-1]) < max(budget, 1) or len(sizes) <= 1, (name, sizes, budget)
            got.extend(batch["groups"])
        assert (call["remaining"] == 0) == final, (name, call["remaining"])
    assert typed(got) == typed(expected), (name, budget, limit, json.dumps(got)[:2000],
                                           json.dumps(expected)[:2000])
    return len(calls)


def main():
    seed = int(os.environ.get("NT_ORACLE_SEED", "0")) or random.randrange(1, 1 << 30)
    print(f"seed {seed}")
    rng = random.Random(seed)
    checked = 0
    sizes = []
    for round_no in range(ROUNDS):
        with tempfile.TemporaryDirectory() as folder:
            db, replica = random_library(folder, rng)
            for name, peer in peer_vectors(oracle(db, {})[1], rng):
                expected, snapshot = oracle(db, peer)
                sizes.append(len(expected))
                for budget in (0, 1024, 2 * 1024 * 1024):
                    for limit in (0, 1, 4):
                        # Both ways of listing the keys give the same extraction.
                        ORDERED["value"] = str((budget + limit + round_no) % 2)
                        check(db, f"round {round_no} {name}", peer, budget, limit, expected, snapshot)
                        checked += 1
            # A change between calls to a record before the resume point.
            ORDERED["value"] = str(round_no % 2)
            expected, snapshot = oracle(db, {})
            if len(expected) >= 2 and expected[0]["entity"] == "collection":
                change = os.path.join(folder, "between.sql")
                with open(change, "w") as f:
                    f.write(f"UPDATE collections SET name = name || ' later' WHERE uid = {q(expected[0]['uid'])};")
                calls = run_extraction(db, {}, 0, 1, change)
                groups = [g for c in calls for b in c["batches"] for g in b["groups"]]
                assert [g["uid"] for g in groups].count(expected[0]["uid"]) == 1, "sent twice"
                covers = calls[-1]["batches"][-1]["covers"]
                assert covers == snapshot, (covers, snapshot)
                # The next extraction from what this one covered carries exactly that change.
                nxt = [g for c in run_extraction(db, covers, 2 << 20, 4) for b in c["batches"]
                       for g in b["groups"]]
                assert [g["uid"] for g in nxt] == [expected[0]["uid"]], nxt
                assert [f["field"] for f in nxt[0]["fields"]] == ["name"], nxt
                checked += 1
    print(f"{checked} extractions agree with the oracle; groups per extraction: {sizes}")
    check_saved_roster(rng)


def check_saved_roster(rng):
    """The stored roster, read by Python's json: member order, ids, padded base64 keys."""
    import base64
    with tempfile.TemporaryDirectory() as folder:
        db = os.path.join(folder, "noraltac.db")
        tool("install", db, str(uuid.UUID(int=rng.getrandbits(128), version=4)))
        hub = str(uuid.UUID(int=rng.getrandbits(128), version=4))
        entries = {str(uuid.UUID(int=rng.getrandbits(128), version=4)): os.urandom(32)
                   for _ in range(3)}
        entries[hub] = os.urandom(32)
        tool("save-roster", db, hub, *[f"{i}={k.hex()}" for i, k in entries.items()])
        con = sqlite3.connect(db)
        text = con.execute("SELECT value FROM sync_meta WHERE key = 'roster'").fetchone()[0]
        stored_hub = con.execute("SELECT value FROM sync_meta WHERE key = 'hub'").fetchone()[0]
        con.close()
        assert stored_hub == hub
        pairs = json.loads(text, object_pairs_hook=lambda p: p)
        assert [k for k, _ in pairs] == ["hub", "devices"], pairs
        assert pairs[0][1] == hub
        ids = []
        for device in pairs[1][1]:
            assert [k for k, _ in device] == ["id", "key"], device
            ids.append(device[0][1])
            key = device[1][1]
            assert len(key) == 44 and key.endswith("=") and not key.endswith("=="), key
            assert base64.b64decode(key, validate=True) == entries[device[0][1]]
        assert ids == sorted(entries), ids
        assert text == json.dumps(json.loads(text), separators=(",", ":")), "not compact"
    print("the saved roster reads as written")


if __name__ == "__main__":
    main()
