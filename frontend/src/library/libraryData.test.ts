import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BASE_FILTERS, belongs, dateStarts, groupSizes, type ViewQuery } from "./filters";
import { LibraryData, type LibraryApi } from "./libraryData";
import type { Bookmark, BookmarkChange, BookmarkPage } from "./types";

function bookmark(id: number, overrides: Partial<Bookmark> = {}): Bookmark {
  return {
    id,
    url: `https://example.org/${id}`,
    title: `Title ${id}`,
    description: null,
    image_url: null,
    favicon_url: null,
    site_name: null,
    domain: "example.org",
    notes: null,
    is_favorite: false,
    collection_id: null,
    created_at: `2026-01-01T00:00:${String(id % 60).padStart(2, "0")}.000Z`,
    updated_at: "2026-01-01T00:00:00.000Z",
    tags: [],
    revision: 1,
    triaged_at: "2026-01-01T00:00:00.000Z",
    deleted_at: null,
    source: null,
    reading_at: null,
    reading_progress: 0,
    read_at: null,
    offline_at: null,
    ...overrides,
  };
}

interface Deferred<T> {
  resolve: (value: T) => void;
  reject: (error: unknown) => void;
}

// A native side whose answers the test hands out one by one.
function fakeApi() {
  const calls: { command: string; args: unknown[]; answer: Deferred<unknown> }[] = [];
  const handlers = new Map<string, (payload: unknown) => void>();
  const held =
    (command: string) =>
    (...args: unknown[]) =>
      new Promise<never>((resolve, reject) => calls.push({ command, args, answer: { resolve: resolve as (v: unknown) => void, reject } }));
  const api: LibraryApi = {
    getBookmarks: held("get_bookmarks"),
    getBookmarkIds: held("get_bookmark_ids"),
    getCollections: held("get_collections"),
    getTags: held("get_tags"),
    getDomains: held("get_domains"),
    getCounts: held("get_counts"),
    moveCollection: held("move_collection"),
    renameCollection: held("rename_collection"),
    setCollectionStyle: held("set_collection_style"),
    setSortLanguage: async () => null,
    createStarterLibrary: async () => ({ links: [] }),
    listen: (event, handler) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    },
    errorText: (failure) => String((failure as { message?: string }).message ?? failure),
  };
  const take = (command: string) => {
    const index = calls.findIndex((c) => c.command === command);
    if (index < 0) throw new Error(`no ${command} call waiting (${calls.map((c) => c.command)})`);
    return calls.splice(index, 1)[0]!;
  };
  const emit = (event: string, payload: unknown) => handlers.get(event)!(payload);
  return { api, calls, take, emit };
}

const page = (items: Bookmark[], next: Bookmark | null = null, total = items.length, since: number[] | null = null): BookmarkPage => ({
  items,
  total,
  next: next ? { at: next.created_at, id: next.id, key: null } : null,
  since_counts: since,
});

const query = (partial: Partial<ViewQuery> = {}): ViewQuery => ({ filters: BASE_FILTERS, sort: "newest", ...partial });
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

// Newest first: higher ids have later times within one minute.
const ids = (data: LibraryData) => data.getSnapshot().bookmarks.map((b) => b.id);

async function loaded(items: Bookmark[], next: Bookmark | null = null, total = items.length) {
  const fake = fakeApi();
  const data = new LibraryData(fake.api);
  data.start();
  data.setQuery(query());
  await settle();
  fake.take("get_bookmarks").answer.resolve(page(items, next, total));
  await settle();
  return { fake, data };
}

// A list asked for on a clock that stands at `now`, its first page not answered yet.
async function askedOn(now: Date) {
  const fake = fakeApi();
  const data = new LibraryData(fake.api, { now: () => now });
  data.start();
  data.setQuery(query());
  await settle();
  return { fake, data };
}

describe("library data", () => {
  afterEach(() => vi.useRealTimers());

  it("asks for the list again once the starter links are written, without waiting for the event", async () => {
    const fake = fakeApi();
    let written!: (reply: { links: unknown[] }) => void;
    fake.api.createStarterLibrary = () => new Promise((resolve) => (written = resolve));
    const data = new LibraryData(fake.api);
    data.start();
    data.setQuery(query());
    await settle();
    // The list's first answer was made before the starter links were in the library.
    fake.take("get_bookmarks").answer.resolve(page([]));
    await settle();
    written({ links: [{ id: 1 }, { id: 2 }] });
    await settle();
    // No library-invalidated event reaches the page.
    fake.take("get_bookmarks").answer.resolve(page([bookmark(2), bookmark(1)]));
    await settle();
    expect(ids(data)).toEqual([2, 1]);
  });

  it("drops a list reply of an older generation", async () => {
    const fake = fakeApi();
    const data = new LibraryData(fake.api);
    data.setQuery(query());
    data.setQuery(query({ sort: "oldest" }));
    const [first, second] = fake.calls.filter((c) => c.command === "get_bookmarks");
    second!.answer.resolve(page([bookmark(1)]));
    await settle();
    first!.answer.resolve(page([bookmark(9)]));
    await settle();
    expect(ids(data)).toEqual([1]);
  });

  it("drops a next page that arrives after the filters changed", async () => {
    const { fake, data } = await loaded([bookmark(50), bookmark(40)], bookmark(40), 4);
    void data.loadMore();
    void data.loadMore(); // refused while one runs
    expect(fake.calls.filter((c) => c.command === "get_bookmarks")).toHaveLength(1);
    const more = fake.take("get_bookmarks");
    data.setQuery(query({ filters: { ...BASE_FILTERS, onlyFavorites: true } }));
    more.answer.resolve(page([bookmark(30), bookmark(20)]));
    await settle();
    fake.take("get_bookmarks").answer.resolve(page([bookmark(7, { is_favorite: true })]));
    await settle();
    expect(ids(data)).toEqual([7]);
  });

  it("keeps the newer copy when a page brings an older revision than an event did", async () => {
    const { fake, data } = await loaded([bookmark(50), bookmark(40)], bookmark(40), 4);
    void data.loadMore();
    const more = fake.take("get_bookmarks");
    // Bookmark 30 is renamed (revision 2) while the page that still has revision 1 travels.
    fake.emit("bookmark-changed", { kind: "updated", id: 30, revision: 2, bookmark: bookmark(30, { revision: 2, title: "New" }) } satisfies BookmarkChange);
    await settle();
    more.answer.resolve(page([bookmark(30), bookmark(20)]));
    await settle();
    const loadedCopy = data.getSnapshot().bookmarks.find((b) => b.id === 30);
    expect(loadedCopy?.title).toBe("New");
    expect(ids(data)).toEqual([50, 40, 30, 20]);
  });

  it("ignores an event whose revision is not newer than the loaded one", async () => {
    const { fake, data } = await loaded([bookmark(5, { revision: 4, title: "Kept" })]);
    fake.emit("bookmark-changed", { kind: "updated", id: 5, revision: 3, bookmark: bookmark(5, { revision: 3, title: "Old" }) });
    await settle();
    expect(data.getSnapshot().bookmarks[0]!.title).toBe("Kept");
  });

  it("does not let a late check answer overwrite a newer event", async () => {
    const fake = fakeApi();
    const data = new LibraryData(fake.api);
    data.start();
    data.setQuery(query({ filters: { ...BASE_FILTERS, search: "title" } }));
    await settle();
    fake.take("get_bookmarks").answer.resolve(page([bookmark(5)]));
    await settle();
    // With a search every change is checked with the native side.
    fake.emit("bookmark-changed", { kind: "updated", id: 5, revision: 2, bookmark: bookmark(5, { revision: 2, title: "Title two" }) });
    await settle();
    const check = fake.take("get_bookmark_ids");
    fake.emit("bookmark-changed", { kind: "deleted", id: 5, revision: 3, bookmark: null });
    await settle();
    expect(ids(data)).toEqual([]);
    check.answer.resolve([5]);
    await settle();
    expect(ids(data)).toEqual([]);
    expect(data.getSnapshot().total).toBe(0);
  });

  it("runs a crossed load once more, then takes the answer and applies what came meanwhile", async () => {
    const fake = fakeApi();
    const data = new LibraryData(fake.api);
    data.start();
    data.setQuery(query());
    await settle();
    fake.emit("bookmark-changed", { kind: "created", id: 8, revision: 1, bookmark: bookmark(8) });
    fake.take("get_bookmarks").answer.resolve(page([bookmark(5)]));
    await settle();
    // First crossing: loaded again.
    const second = fake.take("get_bookmarks");
    fake.emit("bookmark-changed", { kind: "created", id: 9, revision: 1, bookmark: bookmark(9) });
    fake.emit("bookmark-changed", { kind: "updated", id: 8, revision: 2, bookmark: bookmark(8, { revision: 2, title: "Eight" }) });
    second.answer.resolve(page([bookmark(8), bookmark(5)], null, 2));
    await settle();
    // The second answer is taken even though events crossed it too.
    expect(fake.calls.filter((c) => c.command === "get_bookmarks")).toHaveLength(0);
    expect(data.getSnapshot().loading).toBe(false);
    expect(ids(data)).toEqual([9, 8, 5]);
    expect(data.getSnapshot().bookmarks[1]!.title).toBe("Eight");
    expect(data.getSnapshot().total).toBe(3);
  });

  it("does not count twice a bookmark created beyond the window while the second load travels", async () => {
    vi.useFakeTimers();
    const fake = fakeApi();
    const data = new LibraryData(fake.api);
    data.start();
    data.setQuery(query({ sort: "oldest" }));
    await vi.advanceTimersByTimeAsync(0);
    fake.emit("bookmark-changed", { kind: "updated", id: 2, revision: 2, bookmark: bookmark(2, { revision: 2 }) });
    fake.take("get_bookmarks").answer.resolve(page([bookmark(1), bookmark(2)], bookmark(3), 10));
    await vi.advanceTimersByTimeAsync(0);
    const second = fake.take("get_bookmarks");
    // Bookmark 40 sorts after the loaded part; this load may or may not have read it.
    fake.emit("bookmark-changed", { kind: "created", id: 40, revision: 1, bookmark: bookmark(40) });
    second.answer.resolve(page([bookmark(1), bookmark(2, { revision: 2 })], bookmark(3), 11));
    await vi.advanceTimersByTimeAsync(0);
    expect(ids(data)).toEqual([1, 2]);
    expect(data.getSnapshot().total).toBe(11);
    // The total is asked for instead of guessed.
    await vi.advanceTimersByTimeAsync(300);
    const count = fake.take("get_bookmarks");
    expect((count.args[1] as { limit: number }).limit).toBe(1);
    count.answer.resolve(page([], null, 11));
    await vi.advanceTimersByTimeAsync(0);
    expect(data.getSnapshot().total).toBe(11);
  });

  it("holds a new bookmark back while scrolled down in the newest order, and reveals it", async () => {
    const { fake, data } = await loaded([bookmark(5), bookmark(4)]);
    data.readScrollTopFrom(() => 300);
    fake.emit("bookmark-changed", { kind: "created", id: 9, revision: 1, bookmark: bookmark(9) });
    await settle();
    expect(ids(data)).toEqual([5, 4]);
    expect(data.getSnapshot().pendingCount).toBe(1);
    let scrolled = false;
    data.onScrollToTop(() => (scrolled = true));
    data.reveal();
    expect(ids(data)).toEqual([9, 5, 4]);
    expect(scrolled).toBe(true);
  });

  it("keeps a bookmark sorting after the loaded part beyond the window and uses it when its page loads", async () => {
    const { fake, data } = await loaded([bookmark(50), bookmark(40)], bookmark(40), 3);
    fake.emit("bookmark-changed", { kind: "created", id: 35, revision: 1, bookmark: bookmark(35) });
    await settle();
    expect(ids(data)).toEqual([50, 40]);
    expect(data.getSnapshot().total).toBe(4);
    void data.loadMore();
    // The page was read before the creation reached the database.
    fake.take("get_bookmarks").answer.resolve(page([bookmark(30)]));
    await settle();
    expect(ids(data)).toEqual([50, 40, 35, 30]);
  });

  it("recounts when the effect of a removal on the total is unknown", async () => {
    vi.useFakeTimers();
    const { fake, data } = await (async () => {
      const fake = fakeApi();
      const data = new LibraryData(fake.api);
      data.start();
      data.setQuery(query());
      await vi.advanceTimersByTimeAsync(0);
      fake.take("get_bookmarks").answer.resolve(page([bookmark(50)], bookmark(50), 10));
      await vi.advanceTimersByTimeAsync(0);
      return { fake, data };
    })();
    // Bookmark 3 (never loaded, would sort after the loaded part) is trashed.
    fake.emit("bookmark-changed", { kind: "updated", id: 3, revision: 2, bookmark: bookmark(3, { revision: 2, deleted_at: "2026-02-01T00:00:00.000Z" }) });
    await vi.advanceTimersByTimeAsync(300);
    const count = fake.take("get_bookmarks");
    expect((count.args[1] as { limit: number }).limit).toBe(1);
    count.answer.resolve(page([], null, 9));
    await vi.advanceTimersByTimeAsync(0);
    expect(data.getSnapshot().total).toBe(9);
  });

  it("puts a failed collection move back only when nothing changed the list since", async () => {
    const fake = fakeApi();
    const data = new LibraryData(fake.api);
    const collections = [
      { id: 1, name: "A", parent_id: null, count: 0 },
      { id: 2, name: "B", parent_id: null, count: 0 },
    ];
    void data.refreshCatalog();
    fake.take("get_collections").answer.resolve(collections);
    fake.take("get_tags").answer.resolve([]);
    fake.take("get_domains").answer.resolve([]);
    fake.take("get_counts").answer.resolve({ total: 0 });
    await settle();
    const names = () => data.getSnapshot().collections.map((c) => `${c.name}${c.parent_id ?? ""}`);

    // Alone: refused, it springs back.
    const move = data.moveCollection(2, 1, null);
    expect(names()).toEqual(["A", "B1"]);
    fake.take("move_collection").answer.reject(new Error("refused"));
    await expect(move).rejects.toThrow("refused");
    expect(names()).toEqual(["A", "B"]);

    // A rename made after the move was sent: the failed move must not undo it. It goes out
    // once the move has its answer.
    const moving = data.moveCollection(2, 1, null);
    const renaming = data.renameCollection(1, "  Renamed ");
    await settle();
    expect(fake.calls.some((c) => c.command === "rename_collection")).toBe(false);
    fake.take("move_collection").answer.reject(new Error("refused"));
    await expect(moving).rejects.toThrow("refused");
    expect(names()).toContain("Renamed");
    // The catalog is read again instead.
    expect(fake.calls.some((c) => c.command === "get_collections")).toBe(true);
    await settle();
    fake.take("rename_collection").answer.resolve(null);
    await renaming;
    expect(names()).toContain("Renamed");
  });

  it("sends a collection's changes one after another, in the order they were made", async () => {
    const fake = fakeApi();
    const data = new LibraryData(fake.api);
    void data.refreshCatalog();
    fake.take("get_collections").answer.resolve([{ id: 1, name: "A", parent_id: null, count: 0 }]);
    fake.take("get_tags").answer.resolve([]);
    fake.take("get_domains").answer.resolve([]);
    fake.take("get_counts").answer.resolve({ total: 0 });
    await settle();

    const colour = data.styleCollection(1, "blue", null);
    const icon = data.styleCollection(1, "blue", "rocket");
    await settle();
    expect(fake.calls.filter((c) => c.command === "set_collection_style").map((c) => c.args)).toEqual([[1, "blue", null]]);
    fake.take("set_collection_style").answer.resolve(null);
    await colour;
    await settle();
    expect(fake.calls.filter((c) => c.command === "set_collection_style").map((c) => c.args)).toEqual([[1, "blue", "rocket"]]);
    fake.take("set_collection_style").answer.resolve(null);
    await icon;
    expect(data.getSnapshot().collections[0]).toMatchObject({ color: "blue", icon: "rocket" });
  });
});

describe("library data, more", () => {
  afterEach(() => vi.useRealTimers());

  it("loads once, 150 ms after the last of five quick keys", async () => {
    vi.useFakeTimers();
    const fake = fakeApi();
    const data = new LibraryData(fake.api);
    data.setQuery(query());
    fake.take("get_bookmarks").answer.resolve(page([bookmark(1)]));
    await vi.advanceTimersByTimeAsync(0);
    let typed = "";
    for (const key of "hello") {
      typed += key;
      data.setQuery(query({ filters: { ...BASE_FILTERS, search: typed } }));
      await vi.advanceTimersByTimeAsync(60);
    }
    expect(fake.calls.filter((c) => c.command === "get_bookmarks")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(150);
    const loads = fake.calls.filter((c) => c.command === "get_bookmarks");
    expect(loads).toHaveLength(1);
    expect((loads[0]!.args[0] as { search: string }).search).toBe("hello");
  });

  it.each([
    // The query comes 40 ms after the key (the window drew the key first): the pause still
    // ends 150 ms after the key.
    ["counted from the key", 40, 110],
    ["a key whose query came at once", 0, 150],
    // A key far older than its query is not this query's: the whole pause runs.
    ["an old key", 1500, 150],
  ])("the typing pause is %s", async (_name, late, pause) => {
    vi.useFakeTimers();
    const fake = fakeApi();
    const data = new LibraryData(fake.api);
    data.setQuery(query());
    fake.take("get_bookmarks").answer.resolve(page([bookmark(1)]));
    await vi.advanceTimersByTimeAsync(0);
    data.searchTyped();
    await vi.advanceTimersByTimeAsync(late);
    data.setQuery(query({ filters: { ...BASE_FILTERS, search: "word" } }));
    await vi.advanceTimersByTimeAsync(pause - 1);
    expect(fake.calls.filter((c) => c.command === "get_bookmarks")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.calls.filter((c) => c.command === "get_bookmarks")).toHaveLength(1);
  });

  it("advances the list epoch with another query's first answer only", async () => {
    const first = bookmark(2);
    const { fake, data } = await loaded([first], bookmark(1), 2);
    const epoch = () => data.getSnapshot().listEpoch;
    const start = epoch();
    // The next page, an event and a reload of the same query keep it.
    void data.loadMore();
    await settle();
    fake.take("get_bookmarks").answer.resolve(page([bookmark(1)]));
    await settle();
    fake.emit("bookmark-changed", { kind: "updated", id: 2, revision: 2, bookmark: bookmark(2, { revision: 2, title: "New" }) });
    await settle();
    void data.refresh();
    await settle();
    fake.take("get_bookmarks").answer.resolve(page([first, bookmark(1)]));
    await settle();
    expect(epoch()).toBe(start);
    // Another query: only once its answer is in.
    data.setQuery(query({ sort: "oldest" }));
    await settle();
    expect(epoch()).toBe(start);
    fake.take("get_bookmarks").answer.resolve(page([bookmark(1), first]));
    await settle();
    expect(epoch()).toBe(start + 1);
  });

  it("keeps the layout's part through loads and answers, and replaces it with a new catalog", async () => {
    const { fake, data } = await loaded([bookmark(2), bookmark(1)]);
    const shell = data.getShellSnapshot();
    data.setQuery(query({ filters: { ...BASE_FILTERS, search: "word" } }));
    await new Promise((resolve) => setTimeout(resolve, 200));
    expect(data.getSnapshot().loading).toBe(true);
    fake.take("get_bookmarks").answer.resolve(page([bookmark(1)], null, 1));
    await settle();
    expect(ids(data)).toEqual([1]);
    expect(data.getShellSnapshot()).toBe(shell);
    const counts = { ...data.getShellSnapshot().counts, total: 7 };
    fake.take("get_collections").answer.resolve([]);
    fake.take("get_tags").answer.resolve([{ name: "news", count: 1 }]);
    fake.take("get_domains").answer.resolve([]);
    fake.take("get_counts").answer.resolve(counts);
    await settle();
    expect(data.getShellSnapshot()).not.toBe(shell);
    expect(data.getShellSnapshot()).toMatchObject({ counts, tags: [{ name: "news", count: 1 }] });
  });

  it("asks for the list before it tells its listeners that it loads", async () => {
    const { fake, data } = await loaded([bookmark(1)]);
    const asked: boolean[] = [];
    data.subscribe(() => {
      if (data.getSnapshot().loading) asked.push(fake.calls.some((c) => c.command === "get_bookmarks"));
    });
    void data.refresh();
    expect(asked).toEqual([true]);
  });

  it("asks once for a first list set again while on its way, and again for another query", async () => {
    const fake = fakeApi();
    const data = new LibraryData(fake.api);
    data.setQuery(query());
    data.start();
    data.setQuery(query());
    await settle();
    expect(fake.calls.filter((c) => c.command === "get_bookmarks")).toHaveLength(1);
    fake.take("get_bookmarks").answer.resolve(page([bookmark(1)]));
    await settle();
    expect(ids(data)).toEqual([1]);
    data.setQuery(query({ sort: "oldest" }));
    await settle();
    expect(fake.calls.filter((c) => c.command === "get_bookmarks")).toHaveLength(1);
  });

  it.each([
    { case: "the same query takes the page asked before it", primed: query(), answer: "resolve", asks: 1, shown: [1] },
    { case: "a failed page is asked again, not shown as a failure", primed: query(), answer: "reject", asks: 2, shown: [2] },
    { case: "a page of another order is left", primed: query({ sort: "oldest" }), answer: "resolve", asks: 2, shown: [2] },
  ] as const)("first page asked beside the library's status: $case", async ({ primed, answer, asks, shown }) => {
    const fake = fakeApi();
    const data = new LibraryData(fake.api);
    data.primeFirstPage(primed);
    const early = fake.take("get_bookmarks");
    if (answer === "resolve") early.answer.resolve(page([bookmark(1)]));
    else early.answer.reject(new Error("The library is still opening"));
    await settle();
    data.start();
    data.setQuery(query());
    await settle();
    const again = fake.calls.filter((c) => c.command === "get_bookmarks");
    expect(again).toHaveLength(asks - 1);
    again[0]?.answer.resolve(page([bookmark(2)]));
    await settle();
    expect(ids(data)).toEqual(shown);
    expect(data.getSnapshot().listError).toBeNull();
    expect(data.getSnapshot().loading).toBe(false);
  });

  it.each([
    { case: "already in: the list stands as soon as the query is set", inBefore: true },
    { case: "still on its way: the list comes with its answer", inBefore: false },
  ])("first page asked beside the library's status, $case", async ({ inBefore }) => {
    const fake = fakeApi();
    const data = new LibraryData(fake.api);
    data.primeFirstPage(query());
    const early = fake.take("get_bookmarks");
    if (inBefore) {
      early.answer.resolve(page([bookmark(1)]));
      await settle();
    }
    data.start();
    data.setQuery(query());
    expect(ids(data)).toEqual(inBefore ? [1] : []);
    expect(data.getSnapshot().loaded).toBe(inBefore);
    if (!inBefore) early.answer.resolve(page([bookmark(1)]));
    await settle();
    expect(ids(data)).toEqual([1]);
    expect(data.getSnapshot().loading).toBe(false);
    expect(fake.calls.filter((c) => c.command === "get_bookmarks")).toHaveLength(0);
  });

  it("checks many changes in unknown collections with one id list", async () => {
    const fake = fakeApi();
    const data = new LibraryData(fake.api);
    data.start();
    data.setQuery(query({ filters: { ...BASE_FILTERS, collectionId: 1 } }));
    await settle();
    fake.take("get_bookmarks").answer.resolve(page([bookmark(1, { collection_id: 1 })]));
    await settle();
    const changes = Array.from({ length: 9 }, (_, i) => ({ kind: "created", id: 100 + i, revision: 1, bookmark: bookmark(100 + i, { collection_id: 50 }) }));
    fake.emit("bookmarks-changed", changes);
    await settle();
    expect(fake.calls.filter((c) => c.command === "get_bookmarks")).toHaveLength(0);
    fake.take("get_bookmark_ids").answer.resolve([1, 103, 105]);
    await settle();
    expect(ids(data).sort()).toEqual([1, 103, 105]);
  });

  it("keeps the list and shows the error when a load fails", async () => {
    const { fake, data } = await loaded([bookmark(5), bookmark(4)]);
    void data.refresh();
    fake.take("get_bookmarks").answer.reject(new Error("database is busy"));
    await settle();
    expect(ids(data)).toEqual([5, 4]);
    expect(data.getSnapshot().error).toBe("database is busy");
    expect(data.getSnapshot().loading).toBe(false);
  });

  it("shows another section's failed load in place of the list, not under the old bookmarks", async () => {
    const { fake, data } = await loaded([bookmark(5), bookmark(4)], bookmark(4), 9);
    data.setQuery(query({ filters: { ...BASE_FILTERS, onlyFavorites: true } }));
    fake.take("get_bookmarks").answer.reject(new Error("database is busy"));
    await settle();
    const shown = data.getSnapshot();
    expect(ids(data)).toEqual([]);
    expect(shown.hasMore).toBe(false);
    expect(shown.listError).toBe("database is busy");
    // Once: the banner above the list stays clear of it.
    expect(shown.error).toBeNull();
    expect(data.getShellSnapshot().error).toBeNull();
    void data.refresh();
    fake.take("get_bookmarks").answer.resolve(page([bookmark(7, { is_favorite: true })]));
    await settle();
    expect(ids(data)).toEqual([7]);
    expect(data.getSnapshot().listError).toBeNull();
  });

  it("stops paging after a failed next page until the next load", async () => {
    const { fake, data } = await loaded([bookmark(50)], bookmark(50), 3);
    void data.loadMore();
    fake.take("get_bookmarks").answer.reject(new Error("no"));
    await settle();
    void data.loadMore();
    expect(fake.calls.filter((c) => c.command === "get_bookmarks")).toHaveLength(0);
    void data.refresh();
    fake.take("get_bookmarks").answer.resolve(page([bookmark(50)], bookmark(50), 3));
    await settle();
    void data.loadMore();
    expect(fake.calls.filter((c) => c.command === "get_bookmarks")).toHaveLength(1);
  });

  it("moves a bookmark between date groups and the total without a reload", async () => {
    const { fake, data } = await askedOn(new Date(2026, 5, 10, 12));
    const today = new Date(2026, 5, 10, 9).toISOString();
    fake.take("get_bookmarks").answer.resolve(page([bookmark(2, { created_at: today })], null, 10, [1, 3, 5]));
    await settle();
    expect(data.getSnapshot().dateGroups?.sizes).toEqual({ today: 1, yesterday: 2, week: 2, earlier: 5 });
    fake.emit("bookmark-changed", { kind: "created", id: 3, revision: 1, bookmark: bookmark(3, { created_at: new Date(2026, 5, 10, 10).toISOString() }) });
    await settle();
    expect(data.getSnapshot().total).toBe(11);
    expect(data.getSnapshot().dateGroups?.sizes).toEqual({ today: 2, yesterday: 2, week: 2, earlier: 5 });
    fake.emit("bookmark-changed", { kind: "deleted", id: 2, revision: 2, bookmark: null });
    await settle();
    expect(data.getSnapshot().total).toBe(10);
    expect(data.getSnapshot().dateGroups?.sizes?.today).toBe(1);
  });

  it("hands the view the same date groups through a next page, new ones once a count moves", async () => {
    const { fake, data } = await askedOn(new Date(2026, 5, 10, 12));
    const early = (id: number) => bookmark(id, { created_at: new Date(2026, 0, 1, 0, 0, id).toISOString() });
    fake.take("get_bookmarks").answer.resolve(page([early(9), early(8)], early(8), 10, [0, 0, 0]));
    await settle();
    const groups = data.getSnapshot().dateGroups;
    expect(groups?.sizes).toEqual({ today: 0, yesterday: 0, week: 0, earlier: 10 });
    const seen = new Set<unknown>();
    const stop = data.subscribe(() => seen.add(data.getSnapshot().dateGroups));
    void data.loadMore();
    fake.take("get_bookmarks").answer.resolve(page([early(7), early(6)], early(6)));
    await settle();
    expect(ids(data)).toEqual([9, 8, 7, 6]);
    expect([...seen]).toEqual([groups]);
    fake.emit("bookmark-changed", { kind: "created", id: 20, revision: 1, bookmark: bookmark(20, { created_at: new Date(2026, 5, 10, 10).toISOString() }) });
    await settle();
    stop();
    expect(data.getSnapshot().dateGroups).not.toBe(groups);
    expect(data.getSnapshot().dateGroups?.sizes).toEqual({ today: 1, yesterday: 0, week: 0, earlier: 10 });
  });
});

describe("library data, bulk changes", () => {
  it("applies a bulk change to thousands of loaded bookmarks where they stand", async () => {
    const items = Array.from({ length: 20000 }, (_, i) => bookmark(20000 - i, { created_at: new Date(Date.UTC(2026, 0, 1) + (20000 - i) * 1000).toISOString() }));
    const { fake, data } = await loaded(items, items[items.length - 1]!, 30000);
    const changes = items.filter((_, i) => i % 3 === 0).map((b) => ({ kind: "updated", id: b.id, revision: 2, bookmark: { ...b, revision: 2, tags: ["bulk"] } }));
    // And one of them leaves the view (trashed).
    changes.push({ kind: "updated", id: items[1]!.id, revision: 2, bookmark: { ...items[1]!, revision: 2, deleted_at: "2026-02-01T00:00:00.000Z" } });
    fake.emit("bookmarks-changed", changes);
    await settle();
    const shown = data.getSnapshot().bookmarks;
    expect(shown).toHaveLength(19999);
    expect(shown.map((b) => b.id)).toEqual(items.filter((_, i) => i !== 1).map((b) => b.id));
    expect(shown.filter((b) => b.tags.includes("bulk"))).toHaveLength(changes.length - 1);
    expect(data.getSnapshot().total).toBe(29999);
  });
});

describe("filters", () => {
  it("asks the native side about a bookmark in a collection it does not know", () => {
    const collections = [{ id: 1, name: "A", parent_id: null, count: 0 }, { id: 2, name: "B", parent_id: 1, count: 0 }];
    const f = { ...BASE_FILTERS, collectionId: 1 };
    expect(belongs(bookmark(1, { collection_id: 2 }), f, collections)).toBe("yes");
    expect(belongs(bookmark(1, { collection_id: 2 }), { ...f, onlyCollection: true }, collections)).toBe("no");
    expect(belongs(bookmark(1, { collection_id: 77 }), f, collections)).toBe("ask");
    expect(belongs(bookmark(1, { collection_id: null }), f, collections)).toBe("no");
    expect(belongs(bookmark(1, { deleted_at: "x" }), BASE_FILTERS, [])).toBe("no");
    expect(belongs(bookmark(1, { deleted_at: "x" }), { ...BASE_FILTERS, onlyTrash: true }, [])).toBe("yes");
  });

  it("computes group sizes from the since counts", () => {
    expect(groupSizes(100, [3, 5, 20])).toEqual({ today: 3, yesterday: 2, week: 15, earlier: 80 });
    const starts = dateStarts(new Date(2026, 4, 10, 15, 0));
    expect(new Date(starts[0]!).getDate()).toBe(10);
    expect(new Date(starts[2]!).getDate()).toBe(4);
  });
});

beforeEach(() => undefined);
