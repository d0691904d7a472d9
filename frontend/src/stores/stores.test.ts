import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BundleStore } from "./bundle";
import { JobTracker } from "./jobs";
import { SelectionStore, arrowNeighbour, type ChangeRecord } from "./selection";

function eventBus() {
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  return {
    listen: (event: string, handler: (payload: unknown) => void) => {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return () => handlers.get(event)!.delete(handler);
    },
    emit: (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h(payload)),
  };
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe("the selection", () => {
  let bus: ReturnType<typeof eventBus>;
  beforeEach(() => {
    bus = eventBus();
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  const make = (ids: () => Promise<number[]> = async () => [], allFavorite = async () => false) => {
    const getBookmarkIds = vi.fn(ids);
    const store = new SelectionStore({ getBookmarkIds, allFavorite: vi.fn(allFavorite), listen: bus.listen });
    store.start();
    return { store, getBookmarkIds };
  };

  it("toggles, ranges from the anchor, and toggles when there is none", () => {
    const { store } = make();
    const order = [1, 2, 3, 4, 5];
    store.range(3, order);
    expect([...store.ids]).toEqual([3]);
    store.range(5, order);
    expect([...store.ids].sort()).toEqual([3, 4, 5]);
    store.only(2);
    expect([...store.ids]).toEqual([2]);
    store.toggle(2);
    expect(store.ids.size).toBe(0);
    store.clear();
    expect(store.last).toBeNull();
  });

  it("drops a late select-all after a reset", async () => {
    const answer = deferred<number[]>();
    const { store } = make(() => answer.promise);
    const all = store.selectAll();
    store.setView({ favorites: true }, "library");
    answer.resolve([1, 2, 3]);
    await all;
    expect(store.ids.size).toBe(0);
    expect(store.generation).toBe(1);
  });

  it("leaves out of a select-all the bookmarks that left the view while it was on its way", async () => {
    const answer = deferred<number[]>();
    const { store } = make(() => answer.promise);
    const all = store.selectAll();
    const trashed = (id: number, deleted: boolean): ChangeRecord => ({ kind: "updated", id, revision: 2, bookmark: { id, deleted_at: deleted ? "2026-01-01" : null } });
    // The list of ids was read before 2 went to the Trash; 3 went and came back.
    bus.emit("bookmark-changed", trashed(2, true));
    bus.emit("bookmarks-changed", [trashed(3, true), { ...trashed(3, false), revision: 3 }]);
    bus.emit("bookmark-changed", { kind: "deleted", id: 4, revision: 2, bookmark: null } satisfies ChangeRecord);
    answer.resolve([1, 2, 3, 4]);
    await all;
    expect([...store.ids].sort()).toEqual([1, 3]);
    // A later select-all takes every id again.
    const again = deferred<number[]>();
    const second = make(() => again.promise).store;
    const next = second.selectAll();
    again.resolve([1, 2]);
    await next;
    expect([...second.ids].sort()).toEqual([1, 2]);
  });

  it("keeps the selection across a search and counts what it hides", async () => {
    const { store } = make(async () => [1]);
    store.update([1, 2, 3]);
    store.setView({ search: "rust" }, "");
    expect(store.generation).toBe(0);
    await vi.advanceTimersByTimeAsync(200);
    expect(store.hidden).toBe(2);
  });

  it("drops bookmarks that move into or out of the Trash relative to the view", () => {
    const { store } = make();
    store.update([1, 2, 3]);
    const change = (id: number, deleted: boolean | null): ChangeRecord => ({
      kind: deleted === null ? "deleted" : "updated",
      id,
      revision: 2,
      bookmark: deleted === null ? null : { id, deleted_at: deleted ? "2026-01-01" : null },
    });
    bus.emit("bookmark-changed", change(1, true));
    bus.emit("bookmarks-changed", [change(2, false), change(3, null)]);
    expect([...store.ids]).toEqual([2]);
    const trash = make().store;
    trash.setView({ trash: true }, "trash");
    trash.update([5, 6]);
    bus.emit("bookmark-changed", change(5, false));
    bus.emit("bookmark-changed", change(6, true));
    expect([...trash.ids]).toEqual([6]);
  });

  it("prunes after the library changed as a whole", async () => {
    const { store, getBookmarkIds } = make(async () => [2]);
    store.update([1, 2]);
    bus.emit("library-invalidated", null);
    await vi.advanceTimersByTimeAsync(0);
    expect(getBookmarkIds).toHaveBeenCalledWith({ trash: false });
    expect([...store.ids]).toEqual([2]);
  });
});

describe("arrow neighbours", () => {
  it("move within the grid", () => {
    const cases: [number, string, number, number, number | undefined][] = [
      [0, "ArrowRight", 0, 3, undefined],
      [9, "ArrowDown", 5, 3, 0],
      [4, "ArrowDown", 7, 3, 6], // middle of a short last-but-one row lands on the last item
      [6, "ArrowDown", 7, 3, undefined], // last row
      [4, "ArrowDown", 6, 3, undefined],
      [1, "ArrowDown", 6, 3, 4],
      [4, "ArrowUp", 6, 3, 1],
      [1, "ArrowUp", 6, 3, undefined],
      [1, "ArrowLeft", 6, 1, undefined],
      [1, "ArrowLeft", 6, 3, 0],
      [5, "ArrowRight", 6, 3, undefined],
      [3, "ArrowLeft", 6, 3, undefined], // first card of the second row
      [2, "ArrowRight", 6, 3, undefined], // last card of the first row
    ];
    for (const [i, key, n, r, expected] of cases) expect(arrowNeighbour(i, key, n, r), `${i} ${key} ${n} ${r}`).toBe(expected);
  });
});

describe("the job tracker", () => {
  afterEach(() => localStorage.clear());

  it("hands a run's failures to the link check and counts what it found", async () => {
    const bus = eventBus();
    let clock = 0;
    const getLinkCheck = vi.fn(async () => ({ gone: [{ bookmark: { id: 1 } }, { bookmark: { id: 9 } }], moved: [{ bookmark: { id: 2 } }] }));
    const tracker = new JobTracker({
      listen: bus.listen,
      getPreviewRefresh: async () => ({ state: "idle" }),
      startPreviewRefresh: async () => ({ state: "running", started_at: "s1" }),
      stopPreviewRefresh: async () => null,
      getLinkCheck,
      now: () => clock,
    });
    tracker.start();
    // A check the person started while nothing is handed over is not the tracker's.
    bus.emit("link-check", { state: "running", total: 10 });
    bus.emit("link-check", { state: "idle" });
    expect(getLinkCheck).not.toHaveBeenCalled();
    bus.emit("preview-refresh", { state: "done", started_at: "s1", check_ids: [] });
    expect(tracker.handingOff()).toBe(false);
    bus.emit("preview-refresh", { state: "done", started_at: "s2", check_ids: [1, 2, 3] });
    expect(tracker.handingOff()).toBe(true);
    bus.emit("link-check", { state: "running", total: 3 });
    clock = 5000;
    bus.emit("link-check", { state: "idle" });
    await vi.waitFor(() => expect(tracker.handedOff).toEqual({ key: "s2", gone: 1, moved: 1 }));
    expect(tracker.handingOff()).toBe(true);
    clock = 6001;
    expect(tracker.handingOff()).toBe(false);
    expect(tracker.resultShown).toBe(true);
    tracker.dismiss();
    expect(tracker.resultShown).toBe(false);
    expect(localStorage.getItem("noraltac.previewRefresh.dismissed")).toBe("s2");
  });

  it("ends a hand-over on any state that is not running", () => {
    const bus = eventBus();
    const getLinkCheck = vi.fn(async () => ({}));
    const tracker = new JobTracker({ listen: bus.listen, getPreviewRefresh: async () => null, startPreviewRefresh: async () => ({}), stopPreviewRefresh: async () => null, getLinkCheck });
    tracker.start();
    bus.emit("preview-refresh", { state: "done", started_at: "s", check_ids: [4] });
    bus.emit("link-check", { state: "running", total: 1 });
    bus.emit("link-check", { state: "offline" });
    expect(tracker.handingOff()).toBe(true); // within a second of its end
    expect(getLinkCheck).not.toHaveBeenCalled();
  });
});

describe("the bundle", () => {
  const t = (key: string, values?: Record<string, unknown>) => (values ? `${key}:${JSON.stringify(values)}` : key);
  const bm = (id: number, deleted = false) => ({ id, title: `B${id}`, deleted_at: deleted ? "x" : null });

  it("never repeats an entry and flashes a section added twice", () => {
    const store = new BundleStore(t);
    expect(store.addCollection({ id: 7, name: "Dev" }, [bm(1), bm(2), bm(2), bm(3, true)])).toEqual({ kind: "section", name: "Dev", added: 2, total: 4 });
    expect(store.addCollection({ id: 7, name: "Dev" }, [bm(4)])).toEqual({ kind: "already", name: "Dev" });
    expect(store.get().flash?.key).toBe("collection:7");
    expect(store.addBookmarks([bm(1), bm(5)])).toEqual({ kind: "bookmarks", added: 1, total: 2 });
    store.addFeeds([{ uid: "f" }]);
    store.addTag("rust", [bm(6)]);
    expect(store.get().sections.map((s) => s.key)).toEqual(["links", "collection:7", "tag:rust", "feeds"]);
    expect(store.title()).toBe('bundle.titleMore:{"name":"Dev","count":1}');
    store.setTitle("x".repeat(200));
    expect(store.get().title).toHaveLength(120);
  });

  it("prunes gone entries added up to the generation checked", () => {
    const store = new BundleStore(t);
    store.addBookmarks([bm(1), bm(2)]);
    const checked = store.generation;
    store.addBookmarks([bm(3)]);
    expect(store.prune(new Set([2]), null, checked)).toBe(1);
    expect(store.get().left).toBe(1);
    expect(store.get().sections[0]!.entries.map((e) => (e.kind === "bookmark" ? e.bookmark.id : 0))).toEqual([2, 3]);
    store.addBookmarks([bm(4)]);
    expect(store.get().left).toBe(0);
    const snapshot = store.clear();
    expect(store.get().sections).toEqual([]);
    store.restore(snapshot);
    expect(store.model().sections[0]).toMatchObject({ name: "bundle.links", origin: { kind: "links" }, items: [{ kind: "bookmark", id: 2, use_note: false }, { kind: "bookmark", id: 3, use_note: false }, { kind: "bookmark", id: 4, use_note: false }] });
    expect(store.model().title).toBe("bundle.untitled");
  });
});
