import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { initTranslations } from "../i18n/i18n";
import { changelogAddress, notesAddress, updateOffer } from "../shared/view";
import { dialogTitle, problemText, rowTexts, settingsUpdateRow, sizeLine, type FullUpdateStatus } from "./update";
import { UpdateDialog } from "./UpdateDialog";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
initTranslations();
// jsdom has no modal dialogs of its own.
HTMLDialogElement.prototype.showModal ??= function (this: HTMLDialogElement) {
  this.setAttribute("open", "");
};
HTMLDialogElement.prototype.close ??= function (this: HTMLDialogElement) {
  this.removeAttribute("open");
};
let root: Root | undefined;
afterEach(() => {
  act(() => root?.unmount());
  root = undefined;
  document.body.innerHTML = "";
});
const render = (element: React.ReactElement) => {
  const box = document.body.appendChild(document.createElement("div"));
  root = createRoot(box);
  act(() => root!.render(element));
  return { rerender: (next: React.ReactElement) => act(() => root!.render(next)) };
};

describe("the update row and dialog texts", () => {
  it("words each state in the row, the dialog title and the Settings row", () => {
    const cases: [FullUpdateStatus, [string, string, string | null, number | undefined] | undefined, string | null, string | null][] = [
      [{ state: "available", version: "2.30.0" }, ["Noral Tac 2.30.0 is available", "Update available", "2.30.0", undefined], "Noral Tac 2.30.0 is available", "Version 2.30.0 is available"],
      [{ state: "downloading", version: "2.30.0", received: 30_000_000, total: 120_000_000 }, ["Downloading…", "Downloading…", "25%", 25], "Downloading Noral Tac 2.30.0", "Downloading version 2.30.0 · 25%"],
      // No total: no percentage anywhere, 0 in Settings.
      [{ state: "downloading", version: "2.30.0", received: 5_500_000, total: null }, ["Downloading…", "Downloading…", null, undefined], "Downloading Noral Tac 2.30.0", "Downloading version 2.30.0 · 0%"],
      [{ state: "downloading", version: "2.30.0", received: 130, total: 120 }, ["Downloading…", "Downloading…", "100%", 100], "Downloading Noral Tac 2.30.0", "Downloading version 2.30.0 · 100%"],
      [{ state: "installing", version: "2.30.0" }, ["Restarting to update…", "Restarting to update…", null, undefined], "Installing Noral Tac 2.30.0", "Installing version 2.30.0…"],
      [{ state: "failed", version: "2.30.0", problem: "bad_signature" }, ["Update failed", "Update failed", "Retry", undefined], "Couldn’t update", "Version 2.30.0 wasn’t installed"],
      // No version: no row, no dialog.
      [{ state: "available", version: null }, undefined, null, null],
      [{ state: "up_to_date" }, undefined, null, null],
    ];
    for (const [status, row, title, settings] of cases) {
      const texts = rowTexts(status);
      expect(texts ? [texts.title, texts.label, texts.end, texts.percent] : undefined, JSON.stringify(status)).toEqual(row);
      if (title) expect(dialogTitle(status)).toBe(title);
      else expect(updateOffer(status)).toBeUndefined();
      if (settings) expect(settingsUpdateRow(status, true).text).toBe(settings);
    }
  });

  it("shows sizes in megabytes, only the received one without a total", () => {
    expect(sizeLine({ state: "downloading", version: "1", received: 30_000_000, total: 120_000_000 }, "en")).toBe("30 MB of 120 MB");
    expect(sizeLine({ state: "downloading", version: "1", received: 5_550_000, total: null }, "en")).toBe("5.6 MB");
  });

  it("says each problem", () => {
    const cases: [string | null, string][] = [
      ["no_connection", "The download stopped: there was no connection to noraltac.app. Check the connection and try again."],
      ["bad_signature", "The downloaded file isn’t signed by Noral, so it wasn’t installed. Try again later."],
      ["password_cancelled", "The password wasn’t entered, so the update wasn’t installed."],
      ["install_failed", "Linux couldn’t install the package. Download the new version from the site:"],
      ["failed", "Couldn’t update. Try again later."],
      ["<b>odd</b>", "Couldn’t update. Try again later."],
      [null, "Couldn’t update. Try again later."],
    ];
    for (const [problem, text] of cases) expect(problemText(problem)).toBe(text);
  });

  it("opens the offer's notes only when they are an https address", () => {
    const cases: [string | null, string][] = [
      ["https://noraltac.app/notes/2.30.0", "https://noraltac.app/notes/2.30.0"],
      ["http://noraltac.app/notes", changelogAddress("2.30.0")],
      ["javascript:alert(1)", changelogAddress("2.30.0")],
      ["not a url", changelogAddress("2.30.0")],
      [null, changelogAddress("2.30.0")],
    ];
    for (const [url, address] of cases) expect(notesAddress({ state: "available", version: "2.30.0", notes_url: url })).toBe(address);
    expect(notesAddress({ state: "failed", version: "2.30.0", notes_url: "https://elsewhere.test/" })).toBe(changelogAddress("2.30.0"));
  });

  it("words the Settings row without an update", () => {
    const now = new Date(2026, 11, 17, 15, 0);
    const cases: [FullUpdateStatus | null, boolean, string | null, string | null][] = [
      [{ state: "checking" }, true, "Checking for updates…", "checking"],
      [{ state: "pacman" }, true, "Updates come from pacman: this copy was installed from the AUR", null],
      [{ state: "check_failed" }, true, "Couldn’t check: no connection. Noral Tac tries again tomorrow.", "retry"],
      [{ state: "up_to_date", checked_at: new Date(2026, 11, 17, 9, 5).toISOString() }, true, "Up to date · checked today at 9:05 AM", "check"],
      [{ state: "up_to_date", checked_at: new Date(2026, 11, 2, 9, 5).toISOString() }, true, "Up to date · checked Dec 2 at 9:05 AM", "check"],
      [{ state: "unknown" }, true, "Not checked yet", "check"],
      [null, true, "Not checked yet", "check"],
      [{ state: "up_to_date" }, false, null, null],
    ];
    for (const [status, self, text, button] of cases) {
      const row = settingsUpdateRow(status, self, now, "en");
      expect([row.text, row.button], JSON.stringify(status)).toEqual([text, button]);
    }
  });
});

describe("the update dialog", () => {
  const props = { current: "2.29.0", linux: true, onClose: () => {}, install: () => {}, cancel: () => {}, open: () => {}, onFailure: () => {} };
  it("draws hostile notes as text, and keeps the notes it opened with", () => {
    const status: FullUpdateStatus = { state: "available", version: "2.30.0", notes: ["<img src=x onerror=alert(1)>", "\u202egnp.exe", "x".repeat(10_000)], notes_url: "javascript:alert(1)" };
    const view = render(<UpdateDialog status={status} {...props} />);
    const items = [...document.querySelectorAll(".nt-update-notes li")].map((li) => li.textContent);
    expect(items[0]).toBe("<img src=x onerror=alert(1)>");
    expect(items[1]).toBe(" gnp.exe");
    expect(items[2]!.length).toBeLessThanOrEqual(2000);
    expect(document.querySelector(".nt-update-notes img")).toBeNull();
    view.rerender(<UpdateDialog status={{ ...status, notes: ["changed"] }} {...props} />);
    expect(document.querySelectorAll(".nt-update-notes li")).toHaveLength(3);
    view.rerender(<UpdateDialog status={{ state: "downloading", version: "2.30.0", received: 2_000_000, total: null }} {...props} />);
    expect(document.querySelector("[data-percent]")).toBeNull();
    expect(document.querySelector(".nt-update-size")?.textContent).toBe("2 MB");
  });
});
