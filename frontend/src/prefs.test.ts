import { afterEach, describe, expect, it, vi } from "vitest";
import { readChoice, readFeedsLast, readNumberList, readPref, readReaderSize, readSettingsGroups, readTextList, readTheme, readView, writePref } from "./prefs";

afterEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
});

describe("stored preferences", () => {
  it("live under the noraltac. prefix", () => {
    writePref("theme", "dark");
    expect(localStorage.getItem("noraltac.theme")).toBe("dark");
    expect(readPref("theme")).toBe("dark");
    expect(readPref("missing")).toBeUndefined();
  });

  it("read values outside their list as the default", () => {
    const cases: [string, string | null, () => unknown, unknown][] = [
      ["view", "cards", readView, "dense"],
      ["view", "list", readView, "list"],
      ["theme", null, readTheme, "system"],
      ["theme", "Dark", readTheme, "system"],
      ["readerSize", "21", readReaderSize, 18],
      ["readerSize", "22", readReaderSize, 22],
      ["readerSize", "", readReaderSize, 18],
      ["readerSize", "18.0", readReaderSize, 18],
    ];
    for (const [key, stored, read, expected] of cases) {
      localStorage.clear();
      if (stored !== null) localStorage.setItem(`noraltac.${key}`, stored);
      expect(read(), `${key}=${stored}`).toBe(expected);
    }
    expect(readChoice("mode", ["bookmarks", "feeds"], "bookmarks")).toBe("bookmarks");
  });

  it("read JSON preferences forgivingly", () => {
    const cases: [string, string, () => unknown, unknown][] = [
      ["feeds.last", "not json", readFeedsLast, undefined],
      ["feeds.last", "[1]", readFeedsLast, undefined],
      ["feeds.last", '{"feed":"u1","item":4,"today":true}', readFeedsLast, { feed: "u1", item: 4, today: false }],
      ["feeds.last", '{"feed":null,"item":"x","today":true}', readFeedsLast, { feed: null, item: null, today: true }],
      ["sidebar.collections.folded", '[1,"2",3,null]', () => readNumberList("sidebar.collections.folded"), [1, 3]],
      ["sidebar.collections.folded", '{"a":1}', () => readNumberList("sidebar.collections.folded"), []],
      ["notifications.seen", '["a",1,"b"]', () => readTextList("notifications.seen"), ["a", "b"]],
      ["settingsGroups", "reading,nonsense,feeds", readSettingsGroups, ["reading", "feeds"]],
    ];
    for (const [key, stored, read, expected] of cases) {
      localStorage.setItem(`noraltac.${key}`, stored);
      expect(read(), `${key}=${stored}`).toEqual(expected);
    }
  });

  it("survive a storage that refuses", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("SecurityError");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("QuotaExceededError");
    });
    expect(readTheme()).toBe("system");
    expect(() => writePref("theme", "dark")).not.toThrow();
  });
});
