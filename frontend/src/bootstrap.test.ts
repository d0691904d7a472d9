import { describe, expect, it } from "vitest";
import { EDITABLE_SELECTOR, isSuppressedKey, platformMarks } from "./bootstrap";
import { delayToNextMonth, isDarkTheme, readerLook, registerReaderPalettes, relativeLuminance, seasonOf } from "./theme/theme";

describe("application guards", () => {
  it("suppress reload, print and save keys only", () => {
    const key = (code: string, mods: Partial<Record<"ctrlKey" | "metaKey" | "altKey" | "shiftKey", boolean>> = {}) => ({
      code,
      key: code.replace(/^Key/, "").toLowerCase(),
      ctrlKey: false,
      metaKey: false,
      altKey: false,
      ...mods,
    });
    const cases: [ReturnType<typeof key>, boolean][] = [
      [{ ...key("F5"), key: "F5" }, true],
      [{ ...key("F5", { shiftKey: true }), key: "F5" }, true],
      [key("KeyR", { ctrlKey: true }), true],
      [key("KeyP", { ctrlKey: true }), true],
      [key("KeyS", { metaKey: true }), true],
      [key("KeyR", { ctrlKey: true, altKey: true }), false],
      [key("KeyR"), false],
      [key("KeyF", { ctrlKey: true }), false],
      // Matched by physical key: a layout that puts another letter there is still suppressed.
      [{ ...key("KeyR", { ctrlKey: true }), key: "к" }, true],
    ];
    for (const [event, suppressed] of cases) expect(isSuppressedKey(event), JSON.stringify(event)).toBe(suppressed);
  });

  it("leave the browser menu to text fields", () => {
    document.body.innerHTML = `<input id="t"><input id="s" type="search"><input id="c" type="checkbox"><div id="n" contenteditable></div><div id="o" contenteditable="false"></div><textarea id="a"></textarea><div id="card"></div>`;
    const editable = ["t", "s", "c", "n", "o", "a", "card"].map((id) => document.getElementById(id)!.matches(EDITABLE_SELECTOR));
    expect(editable).toEqual([true, true, false, true, false, true, false]);
  });

  it("mark the platform from the user agent", () => {
    expect(platformMarks("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit", "desktop")).toEqual({ "data-linux": "" });
    expect(platformMarks("Mozilla/5.0 (Linux; Android 14)", "android")).toEqual({ "data-platform": "android" });
    expect(platformMarks("Mozilla/5.0 (Macintosh; Intel Mac OS X 14)", "desktop")).toEqual({ "data-mac": "" });
  });
});

describe("theme and season", () => {
  it("follow the calendar and the system", () => {
    expect([0, 1, 2, 4, 5, 7, 8, 10, 11].map((m) => seasonOf(new Date(2026, m, 15)))).toEqual([
      "winter", "winter", "spring", "spring", "summer", "summer", "autumn", "autumn", "winter",
    ]);
    expect(delayToNextMonth(new Date(2026, 0, 31, 12, 0, 0))).toBe(new Date(2026, 1, 1, 0, 0, 1).getTime() - new Date(2026, 0, 31, 12).getTime());
    expect(delayToNextMonth(new Date(2026, 1, 28, 23, 59, 59, 500))).toBe(1500);
    expect([isDarkTheme("system", true), isDarkTheme("system", false), isDarkTheme("light", true), isDarkTheme("dark", false)]).toEqual([true, false, false, true]);
  });

  it("give the reader its look", () => {
    const choice = { theme: "auto" as const, font: "serif" as const, size: 15, column: "wide" as const };
    expect(readerLook(choice, false)).toMatchObject({ theme: "white", lineHeight: 25, width: 760, dark: false });
    expect(readerLook(choice, true)).toMatchObject({ theme: "dark", dark: true });
    expect(readerLook({ ...choice, theme: "sepia", size: 24 }, true)).toMatchObject({ theme: "dark", lineHeight: 40 });
    registerReaderPalettes();
    expect(readerLook({ ...choice, theme: "sepia", size: 18 }, true)).toMatchObject({ theme: "sepia", lineHeight: 30, dark: false });
    expect(relativeLuminance("#efe1c6")).toBeGreaterThan(0.2);
    expect(relativeLuminance("#1e1d1a")).toBeLessThan(0.2);
  });
});
