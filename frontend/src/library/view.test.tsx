import { describe, expect, it } from "vitest";
import { safeHref } from "./actions";
import { dateStarts } from "./filters";
import { CardKeys, ListEntries, arrowTarget, gridMetrics, idsUnderBand, listEntries, type ListEntry } from "./layout";
import { placeMenu } from "./Menu";
import { cachedPictureAddress, cleanWebAddress, coverOf, fnv1aHex, pendingPictureDelay, pictureCandidates, siteLetter, posterName } from "./pictures";
import type { DateGroups } from "./libraryData";
import type { Bookmark } from "./types";

const bookmark = (id: number, created_at: string, extra: Partial<Bookmark> = {}) => ({ id, created_at, deleted_at: null, notes: null, ...extra }) as Bookmark;

describe("layout", () => {
  it("keeps card keys with their bookmarks within a list and hands them on to the next list by place", () => {
    const keys = new CardKeys();
    const rows = (ids: number[][], from = 0) => ids.map((row, i) => ({ index: from + i, ids: row }));
    const first = keys.keysFor(1, true, rows([[1, 2], [3, 4]]));
    const allKeys = (drawn: { key: string; cards: string[] }[]) => drawn.flatMap((r) => [r.key, ...r.cards]);
    expect(new Set(allKeys(first)).size).toBe(6);
    // A live insert at the top: the keys move with the bookmarks, the new one gets its own.
    const shifted = keys.keysFor(1, true, rows([[9, 1], [2, 3]]));
    expect(shifted.map((r) => r.key)).toEqual(first.map((r) => r.key));
    expect(shifted[0]!.cards[1]).toBe(first[0]!.cards[0]);
    expect(shifted[1]!.cards).toEqual([first[0]!.cards[1], first[1]!.cards[0]]);
    expect(allKeys(first)).not.toContain(shifted[0]!.cards[0]);
    // Another list takes over the drawn keys place by place, here drawn further down, and a
    // bookmark of the old list that comes back in another place does not keep its old key.
    const next = keys.keysFor(2, true, rows([[5, 3], [7, 8], [10]], 40));
    expect(next[0]!.key).toBe(shifted[0]!.key);
    expect(next[0]!.cards).toEqual(shifted[0]!.cards);
    expect(next[1]!.cards).toEqual(shifted[1]!.cards);
    expect(new Set(allKeys(next)).size).toBe(8);
    expect(allKeys(shifted)).not.toContain(next[2]!.key);
    // Overscan rows drawn later in the same list get keys of their own; drawn rows keep theirs.
    const later = keys.keysFor(2, true, rows([[5, 3], [7, 8], [10], [11, 12]], 40));
    expect(later.slice(0, 3)).toEqual(next);
    expect(new Set(allKeys(later)).size).toBe(11);
    // Without taking over (focus in the old list), nothing is handed on.
    const fresh = keys.keysFor(3, false, rows([[5, 3]], 0));
    expect(allKeys(later)).not.toContain(fresh[0]!.key);
    expect(allKeys(later).some((key) => fresh[0]!.cards.includes(key))).toBe(false);
  });

  it("hands the elements of rows scrolled out of sight on to the rows coming into sight, but not a row holding focus", () => {
    const keys = new CardKeys();
    const rows = (from: number, count: number, columns = 2) => Array.from({ length: count }, (_, i) => ({ index: from + i, ids: Array.from({ length: columns }, (_, c) => (from + i) * columns + c) }));
    const allKeys = (drawn: { key: string; cards: string[] }[]) => drawn.flatMap((r) => [r.key, ...r.cards]);
    const first = keys.keysFor(1, true, rows(0, 4));
    // One row down: row 0 leaves, row 4 comes and takes its row and card elements.
    const down = keys.keysFor(1, true, rows(1, 4));
    expect(down.slice(0, 3)).toEqual(first.slice(1));
    expect(down[3]).toEqual(first[0]);
    // Two rows further while row 1 holds focus: row 2's elements go on, row 1's stay its own.
    const held = keys.keysFor(1, true, rows(3, 4), 1);
    expect(new Set(allKeys(held)).size).toBe(12);
    expect(held.map((r) => r.key)).toContain(down[1]!.key);
    expect(held.map((r) => r.key)).not.toContain(down[0]!.key);
    // Back up to row 1: rows 1 and 2 come back in the elements of the rows leaving below.
    const back = keys.keysFor(1, true, rows(1, 3));
    expect(back).toEqual([held[1], held[2], held[0]]);
    // A bookmark drawn before keeps its card's key where it moves (a live insert shifted it);
    // a row coming into sight takes the cards of a row leaving for the others.
    const shifted = keys.keysFor(1, true, [{ index: 3, ids: [5, 6] }, { index: 4, ids: [7, 8] }]);
    expect(shifted[0]!.key).toBe(back[2]!.key);
    expect(shifted[0]!.cards).toEqual([back[1]!.cards[1], back[2]!.cards[0]]);
    expect(shifted[1]).toEqual({ key: back[0]!.key, cards: [back[2]!.cards[1], back[0]!.cards[1]] });
  });

  it.each([
    ["dense, wide 1000 px", 1000, "dense", false, { columns: 5, cardWidth: 187.2, cardHeight: 182 }],
    ["too narrow for one card", 100, "grid", false, { columns: 1, cardWidth: 100, cardHeight: 136 }],
    ["grid, narrow window", 1000, "grid", true, { columns: 4 }],
  ] as const)("columns from width: %s", (_name, width, look, narrow, expected) => {
    expect(gridMetrics(width, look, narrow)).toMatchObject(expected);
  });

  it("moves between cards without wrapping and stops at the edges", () => {
    const list = Array.from({ length: 7 }, (_, i) => bookmark(i + 1, "x"));
    const to = (key: string, id: number | null) => arrowTarget(key, id, list, 3)?.id;
    expect(to("ArrowLeft", 4)).toBeUndefined(); // first card of a row: index 3
    expect(to("ArrowRight", 3)).toBeUndefined(); // last card of the first row
    expect(to("ArrowRight", 4)).toBe(5);
    expect(to("ArrowUp", 2)).toBeUndefined();
    expect(to("ArrowDown", 5)).toBe(7); // into a shorter last row lands on the last bookmark
    expect(to("ArrowDown", 7)).toBeUndefined();
    expect(to("ArrowDown", null)).toBe(1);
    expect(arrowTarget("ArrowLeft", 2, list, 1)).toBeUndefined();
  });

  it("groups list rows under date headings with the whole result's sizes", () => {
    const starts = dateStarts(new Date(2026, 5, 10, 12));
    const today = new Date(2026, 5, 10, 9).toISOString();
    const week = new Date(2026, 5, 6, 9).toISOString();
    const old = new Date(2025, 1, 1).toISOString();
    const list = [bookmark(3, today), bookmark(2, week), bookmark(1, old)];
    const entries = listEntries(list, true, { starts, sizes: { today: 10, yesterday: 0, week: 4, earlier: 90 } });
    expect(entries.map((e) => (e.type === "heading" ? `${e.group}:${e.size}` : e.bookmark.id))).toEqual(["today:10", 3, "week:4", 2, "earlier:90", 1]);
    // Without counts the loaded rows are counted.
    const loaded = listEntries(list, true, { starts, sizes: null });
    expect(loaded.filter((e) => e.type === "heading").map((e) => (e as { size: number }).size)).toEqual([1, 1, 1]);
    expect(listEntries(list, false, { starts, sizes: null }).every((e) => e.type === "row")).toBe(true);
  });

  describe("a next page makes the entries of its own bookmarks only", () => {
    const starts = dateStarts(new Date(2026, 5, 10, 12));
    const at = { today: new Date(2026, 5, 10, 9).toISOString(), week: new Date(2026, 5, 6, 9).toISOString(), earlier: new Date(2025, 1, 1).toISOString() };
    let id = 0;
    const some = (count: number, when: keyof typeof at) => Array.from({ length: count }, () => bookmark(++id, at[when]));
    const counts = { starts, sizes: { today: 500, yesterday: 0, week: 40, earlier: 100000 } };
    const uncounted: DateGroups = { starts, sizes: null };
    const loaded = [...some(3, "today"), ...some(2, "week")];
    const big = some(100000, "earlier");
    // [name, list before, list after, grouped, groups before, groups after, entries made anew]
    const cases: [string, Bookmark[], Bookmark[], boolean, DateGroups | null, DateGroups | null, number | "all"][] = [
      ["100,000 loaded, the next hundred", big, [...big, ...some(100, "earlier")], true, counts, counts, 100],
      ["within the group of the last row", loaded, [...loaded, ...some(2, "week")], true, counts, counts, 2],
      ["into the groups after it", loaded, [...loaded, ...some(2, "earlier")], true, counts, counts, 3],
      ["the same counts in a new snapshot", loaded, [...loaded, ...some(1, "week")], true, counts, { ...counts, sizes: { ...counts.sizes } }, 1],
      ["title order, no headings", loaded, [...loaded, ...some(4, "today")], false, null, null, 4],
      ["headings counting the loaded rows", loaded, [...loaded, ...some(1, "week")], true, uncounted, { ...uncounted }, "all"],
      ["other counts", loaded, [...loaded, ...some(1, "week")], true, counts, { ...counts, sizes: { ...counts.sizes, week: 41 } }, "all"],
      ["a bookmark placed inside the loaded part", loaded, [loaded[0]!, ...some(1, "today"), ...loaded.slice(1)], true, counts, counts, "all"],
      ["the same list again", loaded, loaded, true, counts, counts, 0],
    ];
    it.each(cases)("%s", (_name, before, after, grouped, groupsBefore, groupsAfter, anew) => {
      const maker = new ListEntries();
      const first = new Set<ListEntry>(maker.for(before, grouped, groupsBefore));
      const next = maker.for(after, grouped, groupsAfter);
      // Whichever way they were made, they are the entries of the whole list.
      expect(next).toEqual(listEntries(after, grouped, groupsAfter));
      expect(next.filter((entry) => !first.has(entry)).length).toBe(anew === "all" ? next.length : anew);
    });
  });

  it("finds the cards under a band from the fixed sizes", () => {
    const list = Array.from({ length: 10 }, (_, i) => bookmark(i + 1, "x"));
    const metrics = gridMetrics(1000, "dense", false); // 5 columns of 187.2 x 182, gaps 16/22
    // From inside the second card of the first row down into the second row's first two.
    expect(idsUnderBand({ left: 200, top: 100, right: 250, bottom: 220 }, "dense", list, metrics, [])).toEqual([2, 7]);
    // A band inside a gap touches nothing.
    expect(idsUnderBand({ left: 188, top: 10, right: 200, bottom: 20 }, "dense", list, metrics, [])).toEqual([]);
    const entries = listEntries(list, false, null);
    expect(idsUnderBand({ left: 0, top: 61, right: 10, bottom: 130 }, "list", list, null, entries)).toEqual([2, 3]);
  });
});

describe("menus", () => {
  const bounds = { width: 1000, height: 700 };
  it("keeps a menu 8 px inside the window and flips a submenu to the left", () => {
    expect(placeMenu({ left: 950, top: 10, right: 990, bottom: 30 }, { width: 264, height: 200 }, bounds, "start", false)).toEqual({ left: 728, top: 36 });
    expect(placeMenu({ left: 900, top: 100, right: 990, bottom: 120 }, { width: 232, height: 100 }, bounds, "end", true)).toEqual({ left: 664, top: 94 });
    // Too low: above the anchor.
    expect(placeMenu({ left: 100, top: 650, right: 200, bottom: 670 }, { width: 264, height: 300 }, bounds, "start", false).top).toBe(344);
  });
});

describe("pictures", () => {
  it("addresses the cache with a version from the web address", () => {
    expect(fnv1aHex("")).toBe("811c9dc5");
    expect(cachedPictureAddress("bookmark-image", 7, "https://a.example/p.png", true)).toMatch(/b\/7\/image\?v=[0-9a-f]{8}$/);
    expect(cachedPictureAddress("bookmark-image", 7, "https://a.example/p.png", false)).toBe("https://a.example/p.png");
    expect(cachedPictureAddress("bookmark-image", 0, "https://a.example/p.png", true)).toBe("https://a.example/p.png");
    expect(cachedPictureAddress("bookmark-image", 7, null, true)).toBeNull();
  });

  it.each([
    ["http://feeds.example/icon.png", "https://feeds.example/icon.png"],
    ["ftp://feeds.example/icon.png", null],
    ["data:image/png;base64,AAAA", "data:image/png;base64,AAAA"],
    ["data:text/html,<b>", null],
    ["not a url", null],
  ])("cleans feed picture addresses: %s", (address, expected) => {
    expect(cleanWebAddress(address)).toBe(expected);
  });

  it("never sends a bookmark icon to the web without the icon service", () => {
    expect(pictureCandidates("bookmark-icon", 3, "https://a.example/f.ico", false, true, false, true)).toHaveLength(1);
    expect(pictureCandidates("bookmark-icon", 3, "https://a.example/f.ico", false, true, true, true)).toHaveLength(2);
  });

  it("draws the same cover for the same link and shares colours within a domain", () => {
    const a = coverOf("example.com", "https://example.com/a");
    expect(coverOf("example.com", "https://example.com/a")).toEqual(a);
    const b = coverOf("EXAMPLE.com", "https://example.com/b");
    expect([b.from, b.to]).toEqual([a.from, a.to]);
    expect(a.angle).toBeGreaterThanOrEqual(110);
    expect(a.angle).toBeLessThanOrEqual(170);
  });

  it.each([
    ["192.168.0.1", "router page", "R"],
    ["www.example.co.uk", "x", "E"],
    ["news.example.co.uk", "x", "E"],
    ["", "x", "?"],
  ])("site letter of %s", (domain, title, letter) => {
    expect(siteLetter(domain, title)).toBe(letter);
  });

  it("names the poster by site name, else by the site word", () => {
    expect(posterName({ site_name: " Daily ", domain: "news.example.com", title: "t" })).toBe("Daily");
    expect(posterName({ site_name: null, domain: "news.example.com", title: "t" })).toBe("example");
  });

  it("waits for a fresh link's picture up to 12 seconds", () => {
    const now = Date.parse("2026-01-01T00:00:03.000Z");
    const fresh = { image_url: null, favicon_url: null, source: "app", revision: 1, created_at: "2026-01-01T00:00:00.000Z" };
    expect(pendingPictureDelay(fresh, now)).toBe(9000);
    expect(pendingPictureDelay({ ...fresh, source: "import" }, now)).toBe(0);
    expect(pendingPictureDelay({ ...fresh, revision: 2 }, now)).toBe(0);
  });
});

describe("links", () => {
  it.each([
    ["https://example.org/a", "https://example.org/a"],
    ["http://example.org/", "http://example.org/"],
    ["javascript:alert(1)", undefined],
    ["JaVaScRiPt:alert(1)", undefined],
    ["data:text/html,x", undefined],
    ["file:///etc/passwd", undefined],
  ])("only http and https become links: %s", (url, href) => {
    expect(safeHref(url)).toBe(href);
    // Asked again, from what the first answer left behind.
    expect(safeHref(url)).toBe(href);
  });
});
