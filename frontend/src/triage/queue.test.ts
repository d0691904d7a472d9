import { describe, expect, it } from "vitest";
import type { Bookmark } from "../library/types";
import { applyChange, chipOrder, emptyQueue, endFigures, nextWaiting, provenance, type Queue, type Step } from "./queue";
import { translate } from "../i18n/i18n";
import type { TreeNode } from "../shared/tree";

const bookmark = (id: number, more: Partial<Bookmark> = {}): Bookmark => ({ id, url: `https://e.example/${id}`, title: `B${id}`, revision: 1, triaged_at: null, deleted_at: null, tags: [], created_at: "2026-01-01T10:00:00Z", source: null, ...more }) as Bookmark;
const queueOf = (...items: Bookmark[]): Queue => ({ ...emptyQueue(), ids: items.map((b) => b.id), items: new Map(items.map((b) => [b.id, b])) });

describe("the triage queue", () => {
  it("skips bookmarks decided or deleted elsewhere and keeps a pinned current one", () => {
    const queue = queueOf(bookmark(1, { triaged_at: "x" }), bookmark(2, { deleted_at: "x" }), bookmark(3));
    expect(nextWaiting(queue, 0)).toBe(2);
    expect(nextWaiting({ ...queue, pinned: 1 }, 0)).toBe(0);
    expect(nextWaiting({ ...queue, pinned: 2 }, 0)).toBe(2);
  });

  it("places live changes by revision and takes new Inbox arrivals at the end", () => {
    let queue = queueOf(bookmark(1, { revision: 5 }), bookmark(2));
    queue = applyChange(queue, { id: 1, kind: "updated", bookmark: bookmark(1, { revision: 4, title: "old" }) });
    expect(queue.items.get(1)!.title).toBe("B1");
    queue = applyChange(queue, { id: 9, kind: "created", bookmark: bookmark(9) });
    queue = applyChange(queue, { id: 10, kind: "created", bookmark: bookmark(10, { triaged_at: "x" }) });
    expect(queue.ids).toEqual([1, 2, 9]);
    expect(queue.fresh).toBe(1);
    // The current one deleted elsewhere: the position moves to the next waiting one.
    queue = applyChange(queue, { id: 1, kind: "deleted", bookmark: null });
    expect(queue.position).toBe(1);
    expect(queue.ids).toContain(1);
  });

  it("orders the chips with the suggestion first, at most nine", () => {
    const flat = Array.from({ length: 12 }, (_, i) => ({ item: { id: i + 1, name: `C${i + 1}` }, depth: 0, children: [] })) as unknown as TreeNode[];
    expect(chipOrder(flat, 11).map((c) => c.id)).toEqual([11, 1, 2, 3, 4, 5, 6, 7, 8]);
    expect(chipOrder(flat, null).map((c) => c.id)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9]);
  });

  it("counts the end figures over the steps that moved on", () => {
    const step = (kind: Step["kind"], collectionId: number | null, advanced = true): Step => ({ id: 1, title: "t", kind, collectionId, command: null, advanced });
    expect(endFigures([step("keep", null), step("move", 3), step("edit", null), step("edit", 4), step("trash", null), step("favorite", null, false)])).toEqual({ decided: 5, kept: 2, filed: 2, trashed: 1 });
  });

  it.each([
    [{ source: "firefox" }, "saved today at", "from Firefox"],
    [{ source: "list", source_name: "Reads" }, "imported today at", "from list “Reads”"],
    [{ source: "mcp" }, "saved today at", "by an AI assistant"],
    [{ source: "app" }, "added by hand today at", ""],
  ])("tells where %j came from", (more, start, end) => {
    const now = new Date(2026, 0, 1, 18, 0);
    const text = provenance(bookmark(1, { ...more, created_at: new Date(2026, 0, 1, 9, 30).toISOString() } as Partial<Bookmark>), new Set(), translate, now);
    expect(text.startsWith(start)).toBe(true);
    expect(text.endsWith(end)).toBe(true);
  });
});
