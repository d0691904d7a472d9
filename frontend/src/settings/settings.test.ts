import { describe, expect, it } from "vitest";
import { initTranslations } from "../i18n/i18n";
import { bucketComplete, bucketFingerprint, bucketSettings, computerLabel, EMPTY_BUCKET, passphraseCheck, type ArchiveEntry, type BucketFields } from "../backups/bucket";
import { placeLine, placeWhen, type BackupPlace } from "../backups/placeText";
import { copyDateWords } from "../import/RestoreBackupDialog";
import { appIsOlder, captureBannerText, captureHeadline, captureProblemText, captureReport, connectedBrowsers, firstBrowser, lastSaveText, offeredBrowsers, sidebarBrowserRow, type CaptureStatus } from "../connect/captureText";
import { copiedText, emailLooksRight, feedbackErrorKey, messageLength, messageSendable } from "../feedback/feedbackRules";
import { codeDigits, codeReady, countdownText } from "../account/accountRules";
import { captureNeedsLook, feedsSummary, intervalLabel, parseOpenGroups, settingsMegabytes, timeWords, updateOfferText } from "./settingsText";
import { lastCopyText } from "./BackupsGroup";
import { mcpDescription } from "./ConnectionsGroup";
import { cleanedLine } from "./StorageGroup";

initTranslations();
const NOW = new Date(2026, 11, 17, 15, 0);
const at = (days: number, hour = 9, minute = 5) => new Date(2026, 11, 17 - days, hour, minute).toISOString();
const fields = (partial: Partial<BucketFields>): BucketFields => ({ ...EMPTY_BUCKET, bucket: "b", keyId: "k", secret: "s", endpoint: "s3.example.com", ...partial });

describe("the settings page's groups and words", () => {
  it.each([
    ["feeds,unknown,storage", ["feeds", "storage"]],
    ["", []],
    [undefined, []],
    [" reading , general,support,,", ["reading", "support"]],
    ["connections,connections", ["connections"]],
  ])("the stored groups %j open %j", (stored, open) => {
    expect([...parseOpenGroups(stored)].sort()).toEqual([...open].sort());
  });

  it.each([
    ["failing", true],
    ["lost", true],
    ["incompatible", true],
    ["connected", false],
    ["none", false],
    [undefined, false],
  ])("capture %s opens Connections by itself: %s", (state, open) => {
    expect(captureNeedsLook(state)).toBe(open);
  });

  it.each([
    [{ state: "downloading", version: "2.30.0", received: 30_000_000, total: 120_000_000 }, "Downloading version 2.30.0 · 25%"],
    [{ state: "downloading", version: "2.30.0", received: 5, total: null }, "Downloading version 2.30.0 · 0%"],
    [{ state: "downloading", version: "2.30.0", received: 200, total: 100 }, "Downloading version 2.30.0 · 100%"],
    [{ state: "installing", version: "2.30.0" }, "Installing version 2.30.0…"],
    [{ state: "failed", version: "2.30.0" }, "Version 2.30.0 wasn’t installed"],
    [{ state: "available", version: "2.30.0" }, "Version 2.30.0 is available"],
    [{ state: "idle" }, undefined],
  ])("the update line of %j", (status, text) => {
    expect(updateOfferText(status)).toBe(text);
  });

  it.each([
    [0, "0 MB"],
    [1_234_567, "1.2 MB"],
    [30_000_000, "30 MB"],
    [999_999_999, "1,000 MB"],
  ])("%i bytes read %s", (bytes, text) => {
    expect(settingsMegabytes(bytes, "en")).toBe(text);
  });

  it.each([
    [30, "30 min"],
    [60, "1 hr"],
    [180, "3 hr"],
    [720, "12 hr"],
    [0, "Manually"],
  ])("the interval %i reads %s", (minutes, label) => {
    expect(intervalLabel(minutes, "en")).toBe(label);
  });

  it("summarises the feeds interval, 0 as Manually", () => {
    expect(feedsSummary(0)).toBe("Manually");
    expect(feedsSummary(60)).toBe("Every 1 hr");
    expect(feedsSummary(undefined)).toBe("");
  });

  it("reads today by the calendar date, other days by day and full month", () => {
    expect(timeWords(at(0, 0, 1), NOW, "en")).toEqual({ today: true, time: "12:01 AM", date: "December 17" });
    expect(timeWords(at(1, 23, 59), NOW, "en")?.today).toBe(false);
    expect(timeWords("not a time", NOW)).toBeNull();
    expect(lastCopyText({ last_copy: at(0), copies: 1, bytes: 1, library_folder: "/x" }, NOW)).toBe("Last backup today at 09:05 AM");
    expect(lastCopyText({ last_copy: at(3), copies: 1, bytes: 1, library_folder: "/x" }, NOW)).toBe("Last backup December 14 at 09:05 AM");
    expect(lastCopyText(null, NOW)).toBe("No backups yet");
  });

  it.each([
    [null, "Claude, Cursor and other MCP apps on this computer can search your bookmarks"],
    [{ access: "off", last_client: "Claude", last_at: at(0) }, "Claude, Cursor and other MCP apps on this computer can search your bookmarks"],
    [{ access: "read" }, "On · no requests yet"],
    [{ access: "read", last_client: "Claude Desktop", last_at: at(0) }, "On · last request from Claude Desktop today at 09:05 AM"],
    [{ access: "read_and_add", last_client: "", last_at: at(2) }, "On · last request from an AI assistant on December 15 at 09:05 AM"],
  ])("the assistants' line for %j", (status, text) => {
    expect(mcpDescription(status, NOW)).toBe(text);
  });

  it("words a cleaned tag entry", () => {
    const entry = { key: "tag_cleanup/1", at: at(0), parts: [], now_named: "x", bookmarks: 3 };
    expect(cleanedLine({ ...entry, action: "renamed" }, NOW)).toBe("Renamed · today at 09:05 AM");
    expect(cleanedLine({ ...entry, action: "merged" }, NOW)).toBe("Merged · 3 bookmarks · today at 09:05 AM");
    expect(cleanedLine({ ...entry, action: "removed", bookmarks: 1, at: at(1) }, NOW)).toBe("Removed · 1 bookmark · December 16 at 09:05 AM");
  });
});

describe("the bucket form", () => {
  it.each([
    ["no scheme and a final slash", fields({ endpoint: "  s3.example.com/ " }), { endpoint: "https://s3.example.com", plain_http_ok: false }],
    ["several final slashes", fields({ endpoint: "https://s3.example.com///" }), { endpoint: "https://s3.example.com" }],
    ["http kept, box ticked", fields({ endpoint: "HTTP://127.0.0.1:4569", plainHttpOk: true }), { endpoint: "HTTP://127.0.0.1:4569", plain_http_ok: true }],
    ["https with the box ticked", fields({ endpoint: "https://x.example", plainHttpOk: true }), { plain_http_ok: false }],
    ["a host with a port only", fields({ endpoint: "minio:9000" }), { endpoint: "https://minio:9000" }],
    ["a prefix with a leading slash", fields({ prefix: " //backups " }), { prefix: "backups/" }],
    ["a prefix ending in a slash", fields({ prefix: "a/b/" }), { prefix: "a/b/" }],
    ["an empty prefix", fields({ prefix: "  " }), { prefix: "" }],
    ["an empty region", fields({ region: "  " }), { region: "auto" }],
    ["trimmed names", fields({ bucket: " b1 ", keyId: " AK " }), { bucket: "b1", key_id: "AK" }],
  ])("normalises %s", (_, given, wanted) => {
    expect(bucketSettings(given)).toMatchObject(wanted);
    expect(JSON.stringify(bucketSettings(given))).not.toContain(given.secret === "s" ? '"s"' : given.secret);
  });

  it.each([
    ["filled in, https", fields({}), true],
    ["no secret", fields({ secret: "" }), false],
    ["no bucket", fields({ bucket: " " }), false],
    ["plain http without the box", fields({ endpoint: "http://127.0.0.1:4569" }), false],
    ["plain http with the box", fields({ endpoint: "http://127.0.0.1:4569", plainHttpOk: true }), true],
  ])("is complete: %s", (_, given, complete) => {
    expect(bucketComplete(given)).toBe(complete);
  });

  it("is untested again after any edit, and not for the same settings typed differently", () => {
    const tested = bucketFingerprint(fields({}));
    expect(bucketFingerprint(fields({ endpoint: "https://s3.example.com/" }))).toBe(tested);
    for (const edit of [{ secret: "t" }, { region: "eu" }, { prefix: "p/" }, { pathStyle: false }, { keyId: "k2" }, { bucket: "c" }]) expect(bucketFingerprint(fields(edit))).not.toBe(tested);
  });

  it.each([
    ["off", false, false, "", "", { ready: true, short: false, mismatch: false }],
    ["empty", true, false, "", "", { ready: false, short: false, mismatch: false }],
    ["short", true, false, "1234567", "1234567", { ready: false, short: true, mismatch: false }],
    ["eight, not yet again", true, false, "12345678", "", { ready: false, short: false, mismatch: false }],
    ["eight, mismatched", true, false, "12345678", "1234567x", { ready: false, short: false, mismatch: true }],
    ["eight, matched", true, false, "12345678", "12345678", { ready: true, short: false, mismatch: false }],
    ["eight code points of emoji", true, false, "🔑🔑🔑🔑🔑🔑🔑🔑", "🔑🔑🔑🔑🔑🔑🔑🔑", { ready: true, short: false, mismatch: false }],
    ["an existing key takes a short one", true, true, "abc", "", { ready: true, short: false, mismatch: false }],
  ])("the passphrase rule: %s", (_, encrypt, keyExists, first, second, wanted) => {
    expect(passphraseCheck(encrypt, keyExists, first, second)).toEqual(wanted);
  });

  const archive = (computer: string, id: string): ArchiveEntry => ({ key: `${computer}-${id}`, created_at: at(0), size: 1, sealed: false, computer, computer_id: id });
  it("labels a computer name shared by two computers with six id characters", () => {
    const list = [archive("laptop", "abcdef123"), archive("laptop", "zyxwvu987"), archive("desk", "111111999"), archive("desk", "111111999")];
    expect(list.map((entry) => computerLabel(entry, list))).toEqual(["laptop (abcdef)", "laptop (zyxwvu)", "desk", "desk"]);
  });

  it.each([
    [0, "Today, 09:05 AM"],
    [1, "Yesterday, 09:05 AM"],
    [5, "Dec 12, 09:05 AM"],
    [400, `${new Intl.DateTimeFormat("en", { day: "numeric", month: "short", year: "numeric" }).format(new Date(at(400)))}, 09:05 AM`],
  ])("the date words of a copy %i days old", (days, text) => {
    expect(copyDateWords(at(days), false, NOW, "en")).toBe(text);
  });
});

describe("the backup-folder list", () => {
  const place = (partial: Partial<BackupPlace>): BackupPlace => ({ id: "1", kind: "folder", path: "/media/usb/copies", unreachable: false, problem: null, last_copy_at: null, checked_at: null, size: null, sealed: false, ...partial });
  const whole = (line: ReturnType<typeof placeLine>) => line.before + line.path + line.after;
  it.each([
    ["a new folder", place({}), "/media/usb/copies · no copy yet", false],
    ["a folder with a copy", place({ last_copy_at: at(0) }), "/media/usb/copies · last copy today, 09:05 AM", false],
    ["a disconnected drive", place({ unreachable: true }), "Can’t reach /media/usb/copies", true],
    ["a new bucket", place({ kind: "bucket", path: "s3.example/b" }), "s3.example/b · no archive yet", false],
    ["a 600-byte archive", place({ kind: "bucket", path: "b", last_copy_at: at(1), size: 600 }), "b · last archive yesterday, 09:05 AM · 1 kB", false],
    ["a 2.5 MB archive", place({ kind: "bucket", path: "b", last_copy_at: at(1), size: 2_500_000 }), "b · last archive yesterday, 09:05 AM · 2.5 MB", false],
    ["a bucket checked after its archive", place({ kind: "bucket", path: "b", last_copy_at: at(1), checked_at: at(0), size: 600 }), "b · last archive yesterday, 09:05 AM · up to date", false],
    ["wrong keys", place({ kind: "bucket", path: "b", unreachable: true, problem: "wrong_keys" }), "Can’t reach b: the keys are wrong", true],
    ["offline", place({ kind: "bucket", path: "b", unreachable: true, problem: "offline" }), "Can’t reach b: no connection", true],
    ["no problem known", place({ kind: "bucket", path: "b", unreachable: true }), "Couldn’t make the archive for b on this computer", true],
  ])("%s", (_, given, text, red) => {
    const line = placeLine(given, NOW);
    expect(whole(line)).toBe(text);
    expect(line.unreachable).toBe(red);
    expect(line.path).toBe(given.path);
  });

  it("keeps markup and bidi controls in a path as text, split out for the ellipsis", () => {
    const path = "/tmp/<b>x</b>\u202Egnp.exe{{count}}";
    const line = placeLine(place({ path, unreachable: true }), NOW);
    expect(line.path).toBe(path);
    expect(line.before).toBe("Can’t reach ");
    expect(placeWhen(at(0), NOW, "en")).toBe("today, 09:05 AM");
  });
});

describe("the browser connection's words", () => {
  const row = (browser: string, partial: Record<string, unknown> = {}) => ({ browser, recent: true, compatible: true, extension_version: "1.2", extension_protocol: 2, last_seen: "2026-12-17T08:00:00Z", ...partial });
  const status = (partial: CaptureStatus): CaptureStatus => ({ protocol: 2, system: "linux", browsers: [], last_capture: null, ...partial });
  it.each([
    ["connected", status({ state: "connected", browsers: [row("chrome"), row("firefox")] }), "Browser connected", "Connected: Chrome, Firefox"],
    ["lost, no days_silent", status({ state: "lost" }), "No saves from the browser for 3 days", "No saves from the browser for 3 days"],
    ["lost one day", status({ state: "lost", days_silent: 1 }), "No saves from the browser for 1 day", "No saves from the browser for 1 day"],
    ["an old extension", status({ state: "incompatible", browsers: [row("chrome", { compatible: false, extension_protocol: 1 })] }), "Update the browser extension", "Update the browser extension"],
    ["a newer extension", status({ state: "incompatible", browsers: [row("chrome", { compatible: false, extension_protocol: 3 })] }), "Update Noral Tac", "Update Noral Tac"],
    ["failing", status({ state: "failing", problem: "channel" }), "Saving from the browser doesn’t work", "Saving from the browser doesn’t work"],
    ["none", status({ state: "none" }), "Browser not connected", "Connect browser"],
    ["still finding out", status({ state: "starting" }), "Checking the browser connection…", "Checking the browser connection…"],
    ["no status", null, "Checking the browser connection…", "Connect browser"],
  ])("%s", (_, given, headline, sidebar) => {
    expect(captureHeadline(given)).toBe(headline);
    expect(sidebarBrowserRow(given).text).toBe(sidebar);
  });

  it("words the problem by system, the channel when none is given", () => {
    expect(captureProblemText(status({ state: "failing" }))).toBe(captureProblemText(status({ state: "failing", problem: "channel" })));
    expect(captureProblemText(status({ state: "failing", system: "windows" }))).toMatch(/^The extension can’t reach Noral Tac. Restart the browser; if that/);
    expect(captureProblemText(status({ state: "failing", problem: "host_missing" }))).toContain("(noraltac-host)");
    expect(captureBannerText(status({ state: "failing", problem: "registration" }))).toBe("The browser can’t find Noral Tac: its registration in your home folder couldn’t be written.");
    expect(captureBannerText(status({ state: "failing", problem: "registration", system: "windows" }))).toBe("The browser can’t find Noral Tac, so links from the browser aren’t saved.");
    expect(sidebarBrowserRow(status({ state: "failing" })).danger).toBe(true);
  });

  it("names the recent, compatible browsers only, and Safari only on macOS", () => {
    const browsers = [row("chrome"), row("edge", { recent: false }), row("firefox", { compatible: false }), row("safari")];
    expect(connectedBrowsers(status({ browsers }))).toBe("Chrome");
    expect(connectedBrowsers(status({ browsers, system: "macos" }))).toBe("Chrome, Safari");
    expect(appIsOlder(status({ browsers: [row("chrome", { compatible: false, extension_protocol: null })] }))).toBe(false);
  });

  it.each([
    ["the last capture's browser", status({ last_capture: { at: at(0), browser: "firefox" }, browsers: [row("edge")] }), "linux", "firefox"],
    ["a browser not offered here", status({ last_capture: { at: at(0), browser: "safari" } }), "linux", "chrome"],
    ["the first recent one", status({ browsers: [row("edge", { recent: false }), row("chromium")] }), "linux", "chromium"],
    ["Chromium is not offered on Windows", status({ browsers: [row("chromium")] }), "windows", "chrome"],
  ])("opens on %s", (_, given, system, browser) => {
    expect(firstBrowser(given, system)).toBe(browser);
  });

  it("offers the browsers of each system", () => {
    expect(offeredBrowsers("windows")).toEqual(["chrome", "edge", "firefox"]);
    expect(offeredBrowsers("linux")).toEqual(["chrome", "edge", "chromium", "firefox"]);
    expect(offeredBrowsers("macos")[0]).toBe("safari");
  });

  it("words the last save and the copied report", () => {
    expect(lastSaveText(status({}), NOW)).toBe("No pages saved yet");
    expect(lastSaveText(status({ last_capture: { at: at(0), browser: "chrome" } }), NOW)).toBe("Last saved today at 09:05 AM from Chrome");
    expect(lastSaveText(status({ last_capture: { at: at(2), browser: "edge" } }), NOW)).toBe("Last saved December 15 at 09:05 AM from Edge");
    const report = captureReport(status({ state: "failing", problem: "channel", detail: "bind failed", browsers: [row("chrome"), row("firefox", { extension_version: null, extension_protocol: null })] }), "2.29.0");
    expect(report.split("\n")).toEqual([
      "Noral Tac 2.29.0",
      "Capture: failing (channel)",
      "Detail: bind failed",
      "Protocol: 2, system: linux",
      "Chrome: extension 1.2, protocol 2, last seen 2026-12-17T08:00:00Z",
      "Firefox: extension ?, protocol ?, last seen 2026-12-17T08:00:00Z",
    ]);
    expect(captureReport(status({ state: "connected" }), "1").split("\n")[1]).toBe("Capture: connected");
  });
});

describe("the feedback form", () => {
  const repeat = (count: number, char = "a") => char.repeat(count);
  it.each([
    ["empty", "", false],
    ["white space only", "  \n ", false],
    ["5000 characters", repeat(5000), true],
    ["5001 characters", repeat(5001), false],
    ["5000 characters in white space", `  ${repeat(5000)}  `, true],
    ["5000 emoji (10000 UTF-16 units)", repeat(5000, "😀"), true],
    ["5001 emoji", repeat(5001, "😀"), false],
  ])("a message of %s can be sent: %s", (_, message, sendable) => {
    expect(messageSendable(message)).toBe(sendable);
  });

  it("counts code points", () => {
    expect(messageLength(" 😀a ")).toBe(2);
  });

  it.each([
    ["name@example.com", true],
    ["name@example.c", false],
    ["name@example.co", true],
    ["name@sub.example.org", true],
    ["@example.com", false],
    ["na me@example.com", false],
    ["name@@example.com", false],
    ["a@b@example.com", false],
    ["name@example", false],
    ["name@example.com ", false],
    [`${"a".repeat(243)}@example.com`, false],
    [`${"a".repeat(242)}@example.com`, true],
  ])("the e-mail %j looks right: %s", (email, right) => {
    expect(emailLooksRight(email)).toBe(right);
  });

  it("copies the kind, e-mail, message and attached report", () => {
    expect(copiedText("Bug", { kind: "bug", message: " It broke ", email: " a@b.cd ", attach: true }, "Report")).toBe("Bug · a@b.cd\n\nIt broke\n\nReport");
    expect(copiedText("Idea", { kind: "idea", message: "x", email: "", attach: false }, "Report")).toBe("Idea\n\nx");
    expect(copiedText("Idea", { kind: "idea", message: "x", email: "", attach: true }, null)).toBe("Idea\n\nx");
  });

  it("words the sending failures itself", () => {
    expect(feedbackErrorKey("no_connection")).toBe("feedback.error.no_connection");
    expect(feedbackErrorKey("wrong_code")).toBeUndefined();
  });
});

describe("the account dialogs' code field", () => {
  it.each([
    ["123 456", true, "123456"],
    ["12345", false, "12345"],
    ["1a2b3c4d5e6f", true, "123456"],
    ["", false, ""],
  ])("%j is ready: %s", (typed, ready, digits) => {
    expect(codeReady(typed)).toBe(ready);
    expect(codeDigits(typed)).toBe(digits);
  });
  it.each([
    [59, "0:59"],
    [1, "0:01"],
    [0, "0:00"],
    [60, "0:59"],
  ])("the countdown at %i reads %s", (seconds, text) => {
    expect(countdownText(seconds)).toBe(text);
  });
});

describe("the capture notification", () => {
  it.each([
    [{ state: "failing" }, "capture:channel"],
    [{ state: "failing", problem: "registration", system: "linux" }, "capture:registration"],
    [{ state: "connected" }, null],
    [null, null],
  ])("a status %j gives %s", async (capture, key) => {
    const { notificationItems } = await import("../sidebar/notifications");
    const noop = () => {};
    const items = notificationItems({ counts: { inbox: 0, inbox_imported: 0, inbox_newest: null }, importOffer: false, startTriage: noop, hideInbox: noop, openImport: noop, endImportOffer: noop, capture, openSettings: noop });
    const item = items.find((entry) => entry.key.startsWith("capture:"));
    expect(item?.key ?? null).toBe(key);
    if (item) {
      expect(item).toMatchObject({ kind: "problem", title: "Capture isn’t working", help: "savingFails", text: captureBannerText(capture) });
      expect(item.action?.label).toBe("Details");
    }
  });
});
