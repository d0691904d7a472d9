import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { initTranslations, translate } from "../i18n/i18n";
import { mergePreview, mergeText } from "../shared/view";
import { mainOf, mergeAllCounts, mergeRequest, previewText, savedText, type DuplicateGroup } from "./duplicates";
import {
  chipText,
  etaText,
  LinkCheckFollower,
  neverRan,
  replaceAllIds,
  replaceText,
  sameSiteMove,
  summaryText,
  type LinkCheckRecord,
  type LinkResult,
} from "./linkCheck";
import { clipForShow } from "./plainText";

initTranslations();

const bm = (id: number, extra: Partial<DuplicateGroup["bookmarks"][number]> = {}) => ({ id, title: `T${id}`, url: `https://a.test/${id}`, created_at: `2026-0${id}-01T10:00:00Z`, ...extra });
const group = (key: string, main: number, ids: number[]): DuplicateGroup => ({ key, main, bookmarks: ids.map((id) => bm(id)) });

describe("duplicates", () => {
  it("keeps the chosen main while it is in the group, else falls back to the proposed one", () => {
    const g = group("a.test/x", 2, [1, 2, 3]);
    const cases: [Map<string, number>, number][] = [
      [new Map(), 2],
      [new Map([["a.test/x", 3]]), 3],
      // The chosen bookmark was deleted elsewhere: the refreshed group no longer holds it.
      [new Map([["a.test/x", 9]]), 2],
      [new Map([["other", 1]]), 2],
    ];
    for (const [choices, main] of cases) expect(mainOf(g, choices)).toBe(main);
    expect(mainOf({ key: "k", main: 7, bookmarks: [bm(4), bm(5)] }, new Map())).toBe(4);
    expect(mergeRequest(g, new Map([["a.test/x", 3]]))).toEqual({ main: 3, others: [1, 2] });
  });

  it("asks to merge all with groups of 2 and 3 as 5 becoming 2 with 3 trashed", () => {
    expect(mergeAllCounts([group("a", 1, [1, 2]), group("b", 3, [3, 4, 5])])).toEqual({ count: 2, from: 5, to: 2, trashed: 3 });
    const text = translate("duplicates.confirmText", { from: 5, to: 2, trashed: 3, undo: "Ctrl Z" });
    expect(text).toBe("5 bookmarks become 2. Notes, tags and stars move to the main ones; the other 3 go to Trash for 30 days. Ctrl Z undoes it.");
    expect(translate("duplicates.confirmTitle", { count: 2 })).toBe("Merge 2 groups?");
  });

  it("previews the merge from the main and the others, oldest first", () => {
    const main = bm(3, { tags: ["b", "a"], notes: "  same ", collection_id: null, created_at: "2026-05-01T10:00:00Z" });
    const newer = bm(2, { tags: ["c"], notes: "other", collection_id: 7, is_favorite: true, created_at: "2026-04-01T10:00:00Z", triaged_at: "2026-04-02T00:00:00Z" });
    const older = bm(1, { tags: ["a", "d"], notes: "same", collection_id: 8, created_at: "2025-03-01T10:00:00Z" });
    const result = mergePreview(main, [newer, older]);
    expect(result).toEqual({
      tags: ["b", "a", "d", "c"],
      keptNotes: ["same", "other"],
      notes: "same\n\nother",
      favorite: true,
      collection_id: 8,
      triaged_at: "2026-04-02T00:00:00Z",
      created_at: "2025-03-01T10:00:00Z",
    });
    const g: DuplicateGroup = { key: "k", main: 3, bookmarks: [main, newer, older] };
    const text = previewText(g, new Map(), (id) => (id === 8 ? "Work" : undefined), new Date("2026-12-17T12:00:00Z"), "en");
    expect(text).toBe("After merging: tags b, a, d, c · 2 notes kept · ★ · Work · saved Mar 1, 2025 · the other 2 go to Trash for 30 days");
    const single = previewText({ key: "k", main: 1, bookmarks: [bm(1), bm(2)] }, new Map(), () => undefined, new Date("2026-12-17T12:00:00Z"), "en");
    expect(single).toBe("After merging: saved Jan 1 · the other one goes to Trash for 30 days");
  });

  it("words the merge answer and the saved days", () => {
    const cases: [Parameters<typeof mergeText>[0], string][] = [
      [{ groups: 1, trashed: 2, title: "Main page", command: 4 }, "3 bookmarks merged into “Main page”"],
      [{ groups: 1, trashed: 1, title: "x".repeat(60), command: 4 }, `2 bookmarks merged into “${"x".repeat(47)}…”`],
      [{ groups: 3, trashed: 4, title: null, command: 4 }, "3 groups merged, 4 in Trash"],
      [{ groups: 1, trashed: 1, title: null, command: 4 }, "1 group merged, 1 in Trash"],
    ];
    for (const [reply, text] of cases) expect(mergeText(reply)).toBe(text);
    const now = new Date(2026, 11, 17, 9, 0);
    expect(savedText(new Date(2026, 11, 17, 0, 5).toISOString(), now)).toBe("Saved today");
    expect(savedText(new Date(2026, 11, 16, 23, 55).toISOString(), now)).toBe("Saved yesterday");
    expect(savedText(new Date(2026, 10, 3, 12).toISOString(), now, "en")).toBe("Saved Nov 3");
    expect(savedText(new Date(2024, 10, 3, 12).toISOString(), now, "en")).toBe("Saved Nov 3, 2024");
  });
});

const result = (id: number, extra: Partial<LinkResult> = {}): LinkResult => ({
  bookmark: { id, title: `T${id}`, url: `http://site.test/${id}` },
  status: null,
  reason: null,
  target: null,
  conflict: false,
  checked_at: "2026-12-17T10:00:00Z",
  ...extra,
});
const record = (extra: Partial<LinkCheckRecord> = {}): LinkCheckRecord => ({
  state: "idle",
  done: 0,
  total: 0,
  eta_seconds: null,
  finished_at: null,
  library: 10,
  unchecked: 10,
  open: 0,
  local: 0,
  gone: [],
  moved: [],
  failed: [],
  ...extra,
});

describe("link check", () => {
  it("gives each result its chip", () => {
    const cases: [Parameters<typeof chipText>[0], number | null, string | null, string][] = [
      ["gone", 410, null, "410 · Gone"],
      ["gone", 404, null, "404 · Not found"],
      ["gone", null, null, "404 · Not found"],
      ["moved", 301, null, "301 · Moved"],
      ["moved", 308, null, "308 · Moved"],
      ["moved", null, null, "Moved"],
      ["failed", null, "timeout", "No answer in 10 s"],
      ["failed", null, "no_site", "Site not found"],
      ["failed", null, "network", "Network error"],
      ["failed", null, "redirects", "Too many redirects"],
      ["failed", 429, null, "Too many requests · 429"],
      ["failed", 401, null, "Refused · 401"],
      ["failed", 403, null, "Refused · 403"],
      ["failed", 999, null, "Refused · 999"],
      ["failed", 503, "other", "Server error · 503"],
      ["failed", 500, null, "Server error · 500"],
      ["failed", 418, null, "Answer 418"],
    ];
    for (const [group, status, reason, chip] of cases) expect(chipText(group, { status, reason }), `${group} ${status} ${reason}`).toBe(chip);
  });

  it("shows three rows and how many more", () => {
    expect(translate("links.showMore", { count: 4 - 3 })).toBe("Show 1 more");
  });

  it("knows a check that never ran, and sums up one that did", () => {
    expect(neverRan(record())).toBe(true);
    expect(neverRan(record({ state: "running" }))).toBe(false);
    expect(neverRan(record({ finished_at: "2026-12-17T10:00:00Z" }))).toBe(false);
    expect(neverRan(record({ unchecked: 9 }))).toBe(false);
    expect(neverRan(record({ failed: [result(1)] }))).toBe(false);
    const now = new Date(2026, 11, 17, 18, 0);
    const today = new Date(2026, 11, 17, 9, 30).toISOString();
    expect(summaryText(record({ finished_at: today, unchecked: 2, open: 1 }), now, "en")).toBe("Checked 8 links today at 9:30 AM · 1 opens");
    expect(summaryText(record({ finished_at: new Date(2026, 10, 2).toISOString(), unchecked: 9, open: 6, local: 2 }), now, "en")).toBe(
      "Checked 1 link on Nov 2 · 6 open · 2 on this computer or local network were not requested",
    );
    expect(summaryText(record({ unchecked: 0, open: 10 }), now, "en")).toBe("Checked 10 links · 10 open");
    const eta: [number | null, string | null][] = [
      [null, null],
      [59, "less than a minute left"],
      [60, "about 1 min left"],
      [150, "about 3 min left"],
    ];
    for (const [seconds, text] of eta) expect(etaText(seconds)).toBe(text);
  });

  it("words the replacement's answer", () => {
    const cases: [Parameters<typeof replaceText>[0], string, boolean][] = [
      [{ replaced: 0, skipped: 2, address: null, command: null }, "Not replaced: the new address is already in your library", true],
      [{ replaced: 1, skipped: 0, address: "https://www.new.test/page", command: 3 }, "Address replaced: new.test", false],
      [{ replaced: 2, skipped: 1, address: null, command: 3 }, "2 addresses replaced · 1 not: the new address is already saved", false],
      [{ replaced: 3, skipped: 0, address: null, command: 3 }, "3 addresses replaced", false],
    ];
    for (const [answer, text, alert] of cases) expect(replaceText(answer)).toEqual({ text, alert });
  });

  it("replaces all only moves that stay on the same site", () => {
    const moves: [string, string, boolean][] = [
      ["http://site.test/a", "https://site.test/a", true],
      ["http://www.site.test/a", "https://site.test/b", true],
      ["https://site.test/a", "https://www.site.test/a", true],
      ["https://site.test/a", "https://site.test:8443/a", false],
      ["https://site.test/a", "http://site.test/a", false],
      ["https://lapsed.test/a", "https://stranger.test/a", false],
      ["https://site.test/a", "https://site.test.evil.test/a", false],
      ["https://site.test/a", "https://user@site.test/a", false],
      ["https://site.test/a", "javascript:alert(1)", false],
      ["https://site.test/a", "not an address", false],
    ];
    for (const [from, to, same] of moves) expect(sameSiteMove(from, to), `${from} → ${to}`).toBe(same);
    const moved = [
      result(1, { target: "https://site.test/1" }),
      result(2, { target: "https://site.test/2", conflict: true }),
      result(3, { target: "https://elsewhere.test/3" }),
      result(4, { target: null }),
    ];
    expect(replaceAllIds(moved)).toEqual([1]);
  });

  it("draws outside text without controls and clipped", () => {
    expect(clipForShow("Office\u202e 321 654\u2066x", 100)).toBe("Office 321 654 x");
    expect(clipForShow("a".repeat(10_000), 300)).toHaveLength(300);
    expect(clipForShow("<b>x</b>", 100)).toBe("<b>x</b>");
  });
});

describe("following the link check", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("fetches at most once every 2 s while running, and 150 ms after it ends", async () => {
    const handlers = new Map<string, (payload: unknown) => void>();
    let fetches = 0;
    let clock = 0;
    const stops: string[] = [];
    const follower = new LinkCheckFollower(
      {
        getLinkCheck: async () => {
          fetches += 1;
          return record({ state: "running", total: 100 });
        },
        listen: (event, handler) => {
          handlers.set(event, handler);
          return () => handlers.delete(event);
        },
        now: () => clock,
      },
      { changed: () => undefined, failed: () => undefined, stoppedOnError: (text) => stops.push(text) },
    );
    const stop = follower.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(fetches).toBe(1);
    const tick = async (ms: number) => {
      clock += ms;
      await vi.advanceTimersByTimeAsync(ms);
    };
    // Four events a second for three seconds.
    for (let i = 0; i < 12; i++) {
      handlers.get("link-check")!({ state: "running", done: i, total: 100, written: true, eta_seconds: 90 });
      expect(follower.record?.done).toBe(i);
      await tick(250);
    }
    expect(fetches).toBe(2);
    await tick(1000);
    expect(fetches).toBe(3);
    handlers.get("link-check")!({ state: "running", done: 50, total: 100, written: true });
    handlers.get("link-check")!({ state: "idle", done: 100, total: 100, error: "disk full" });
    expect(follower.record?.state).toBe("idle");
    await tick(149);
    expect(fetches).toBe(3);
    await tick(1);
    expect(fetches).toBe(4);
    expect(stops).toEqual(["disk full"]);
    // Library changes: one fetch 150 ms after the last.
    handlers.get("bookmarks-changed")!([]);
    await tick(100);
    handlers.get("bookmark-changed")!({});
    await tick(149);
    expect(fetches).toBe(4);
    await tick(1);
    expect(fetches).toBe(5);
    stop();
    expect(handlers.size).toBe(0);
  });

  it("keeps the newest answer when an older one arrives late", async () => {
    const answers: ((value: LinkCheckRecord) => void)[] = [];
    const seen: (string | undefined)[] = [];
    const follower = new LinkCheckFollower(
      { getLinkCheck: () => new Promise((resolve) => answers.push(resolve)), listen: () => () => undefined },
      { changed: (r) => seen.push(r?.state), failed: () => undefined, stoppedOnError: () => undefined },
    );
    follower.start();
    follower.refetch();
    answers[1]!(record({ state: "stopped" }));
    answers[0]!(record({ state: "running" }));
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toEqual(["stopped"]);
  });
});
