import { existsSync, readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { clipTitle, compareBookmarks, cursorOf, dayBucket, downloadPercent, feedTitle, isEmoji, isNewerChange, notesAddress, pickEmoji, placeBookmark, sizeText, sortsAfterCursor, undoText, type OrderedBookmark } from "./view";

const EMOJI_TEST = "/usr/share/unicode/emoji/emoji-test.txt";

describe("emoji", () => {
  it.skipIf(!existsSync(EMOJI_TEST))("takes every fully-qualified sequence of emoji-test.txt that fits in 16 bytes", () => {
    let checked = 0;
    for (const line of readFileSync(EMOJI_TEST, "utf8").split("\n")) {
      const match = /^([0-9A-F ]+);\s*fully-qualified\s*#/.exec(line);
      if (!match) continue;
      const text = String.fromCodePoint(...match[1]!.trim().split(/\s+/).map((hex) => parseInt(hex, 16)));
      if (new TextEncoder().encode(text).length > 16) continue;
      expect(isEmoji(text), `${match[1]!.trim()}`).toBe(true);
      checked += 1;
    }
    expect(checked).toBeGreaterThan(2000);
  });

  it("refuses plain characters and broken sequences", () => {
    for (const text of ["#", "7", "a", "", "ab", "😀a", "😀\u200d", "\u{1F1E6}", "\u200d😀", "😀😀😀😀😀"]) expect(isEmoji(text), JSON.stringify(text)).toBe(false);
    expect(isEmoji("1\u20e3")).toBe(true);
    expect(pickEmoji("a😀b🎉", "🎉")).toBe("😀");
    expect(pickEmoji("🎉", "🎉")).toBe("🎉");
    expect(pickEmoji("abc", null)).toBeNull();
  });
});

const b = (id: number, created_at: string, extra: Partial<OrderedBookmark> = {}): OrderedBookmark => ({ id, created_at, revision: 1, ...extra });

describe("bookmark order", () => {
  it("sorts newest first with the higher id first at the same time", () => {
    const list = [b(1, "2024-01-01"), b(3, "2024-01-02"), b(2, "2024-01-02")].sort((x, y) => compareBookmarks(x, y));
    expect(list.map((x) => x.id)).toEqual([3, 2, 1]);
    const oldest = [b(1, "2024-01-02"), b(2, "2024-01-01")].sort((x, y) => compareBookmarks(x, y, "oldest"));
    expect(oldest.map((x) => x.id)).toEqual([2, 1]);
    const titles = [b(1, "a", { title: "Item 10" }), b(2, "a", { title: "item 9" }), b(3, "b", { title: "Item 9" })].sort((x, y) => compareBookmarks(x, y, "title"));
    expect(titles.map((x) => x.id)).toEqual([3, 2, 1]);
    // Reading: unread ("1"…) before read ("0"…) in the newest order.
    const reading = [b(1, "a", { read_at: "2024-05-01" }), b(2, "a", { reading_at: "2024-01-01" })].sort((x, y) => compareBookmarks(x, y, "newest", true));
    expect(reading.map((x) => x.id)).toEqual([2, 1]);
  });

  it("places changes and keeps newer copies", () => {
    const list = [b(3, "2024-03"), b(2, "2024-02"), b(1, "2024-01")];
    expect(placeBookmark(list, b(4, "2024-02-15"), "newest").map((x) => x.id)).toEqual([3, 4, 2, 1]);
    expect(placeBookmark(list, { ...b(2, "2024-02"), revision: 0, title: "old" }, "newest")[1]!.title).toBeUndefined();
    expect(placeBookmark(list, { ...b(2, "2024-02"), revision: 2, title: "new" }, "newest")[1]!.title).toBe("new");
    const cursor = cursorOf(list[1]!, "newest");
    expect(sortsAfterCursor(list[2]!, cursor, "newest")).toBe(true);
    expect(sortsAfterCursor(list[0]!, cursor, "newest")).toBe(false);
    expect(sortsAfterCursor(list[0]!, null, "newest")).toBe(false);
    expect(isNewerChange({ revision: 3, bookmark: b(1, "x") }, 2, undefined)).toBe(true);
    expect(isNewerChange({ revision: 3, bookmark: b(1, "x") }, 4, undefined)).toBe(false);
    expect(isNewerChange({ revision: 3, bookmark: null }, 1, undefined)).toBe(false);
    expect(isNewerChange({ revision: 3, bookmark: b(1, "x", { offline_at: "t" }) }, 3, b(1, "x"))).toBe(true);
    expect(isNewerChange({ revision: 3, bookmark: b(1, "x") }, 3, b(1, "x"))).toBe(false);
  });
});

describe("texts", () => {
  it("clip titles past 48 characters", () => {
    expect(clipTitle("x".repeat(48))).toBe("x".repeat(48));
    expect(clipTitle("x".repeat(49))).toBe(`${"x".repeat(47)}…`);
  });

  it("turn undo replies into notices", () => {
    expect(undoText({ outcome: "nothing" }).alert).toBe(false);
    expect(undoText({ outcome: "gone", title: "T" }).alert).toBe(true);
    expect(undoText({ outcome: "undone", action: "trash", count: 3 }).alert).toBe(false);
  });

  it("name feeds, days, sizes and updates", () => {
    expect(feedTitle({ url: "https://www.example.com/feed" })).toBe("example.com");
    expect(feedTitle({ title: "", published_title: "P", url: "x" })).toBe("P");
    expect(feedTitle({ url: "not a url" })).toBe("not a url");
    const now = new Date(2026, 2, 10, 12);
    expect([dayBucket(new Date(2026, 2, 10, 1), now), dayBucket(new Date(2026, 2, 9, 23), now), dayBucket(new Date(2026, 2, 1), now)]).toEqual(["today", "yesterday", "earlier"]);
    expect(sizeText(1_500_000_000, "en")).toBe("1.5 GB");
    expect(sizeText(2_000_000, "en")).toBe("2 MB");
    expect(sizeText(10, "en")).toBe("1 kB");
    expect(downloadPercent({ state: "downloading", received: 999, total: 1000 })).toBe(99);
    expect(downloadPercent({ state: "downloading", received: 5, total: 0 })).toBeUndefined();
    expect(downloadPercent({ state: "installing", received: 5, total: 10 })).toBeUndefined();
    expect(notesAddress({ state: "available", version: "2.30.0" })).toMatch(/#2\.30\.0$/);
  });
});
