import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { translate } from "../i18n/i18n";
import type { BookmarkActions } from "./actions";
import { Row } from "./BookmarkItems";
import { CoverArt } from "./pictures";
import type { Bookmark } from "./types";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

const link = (id: number) => ({ id, url: `https://site${id}.example/page`, domain: `site${id}.example`, title: `Page ${id}`, site_name: null, favicon_url: null }) as Bookmark;
const patterned = () => host.querySelector(".nt-cover-pattern") !== null;

describe("a cover's pattern in a new list's first frames", () => {
  it("waits while the list settles, and stays for a link that already had it", () => {
    // Each step: the link shown, whether the list has settled, whether the pattern is drawn.
    const steps: [number, boolean, boolean][] = [
      [1, false, false], // a card made while settling: no pattern yet
      [1, true, true], // settled: drawn
      [1, false, true], // the same link in the next list keeps it, no flicker
      [2, false, false], // another link in the same card waits again
      [2, true, true],
    ];
    for (const [id, settled, drawn] of steps) {
      act(() => root.render(<CoverArt bookmark={link(id)} pattern={settled} />));
      expect([id, settled, patterned()]).toEqual([id, settled, drawn]);
      // The rest of the cover is there in every frame.
      expect(host.querySelector(".nt-cover-name")?.textContent).toBe(`site${id}`);
    }
  });
});

const rowLink = (id: number, extra: Partial<Bookmark> = {}) =>
  ({ ...link(id), image_url: null, description: null, notes: null, tags: [], collection_id: null, is_favorite: false, created_at: "2026-01-02T10:00:00Z", deleted_at: null, reading_at: null, read_at: null, offline_at: null, revision: 2, source: "import", ...extra }) as Bookmark;

const ACTION_NAMES = ["follow", "openInBrowser", "copyLink", "edit", "toggleFavorite", "toggleReading", "setRead", "toggleOffline", "moveTo", "refreshPreview", "trash", "restore", "deleteForever", "filterDomain", "filterTag", "select"] as const;
const fakeActions = () => ({ openLinks: "browser", ...Object.fromEntries(ACTION_NAMES.map((name) => [name, vi.fn()])) }) as unknown as BookmarkActions;

const dateButtons = () => [...host.querySelectorAll(".nt-row-date-actions button")].map((b) => b.getAttribute("aria-label"));

describe("a list row's parts shown only when pointed at or focused", () => {
  it.each([
    ["pointed at", (row: HTMLElement) => row.dispatchEvent(new MouseEvent("pointerover", { bubbles: true }))],
    ["moved over", (row: HTMLElement) => row.dispatchEvent(new MouseEvent("pointermove", { bubbles: true }))],
    ["focused", (row: HTMLElement) => row.focus()],
  ])("are made once the row is %s, work, and go when another bookmark fills the row", (_how, reach) => {
    const actions = fakeActions();
    const draw = (bookmark: Bookmark) => act(() => root.render(<Row bookmark={bookmark} collections={[]} actions={actions} selected={false} compact={false} noteColumn={false} fresh={false} />));
    draw(rowLink(1));
    const row = host.querySelector<HTMLElement>(".nt-row")!;
    expect(dateButtons()).toEqual([]);
    expect(host.querySelector(".nt-offline-btn svg")).toBeNull();
    act(() => reach(row));
    expect(dateButtons()).toEqual([translate("card.moveTo"), translate("card.delete")]);
    expect(host.querySelector(".nt-offline-btn svg")).not.toBeNull();
    act(() => host.querySelector<HTMLButtonElement>(`.nt-row-date-actions [aria-label="${translate("card.delete")}"]`)!.click());
    expect(actions.trash).toHaveBeenCalledWith(expect.objectContaining({ id: 1 }));
    // The scroll hands the row on to another bookmark: made again only when that one is reached.
    act(() => row.blur());
    draw(rowLink(2));
    expect(dateButtons()).toEqual([]);
    // A trashed bookmark's row offers restoring and deleting for good instead.
    draw(rowLink(3, { deleted_at: "2026-01-03T10:00:00Z" }));
    act(() => reach(host.querySelector<HTMLElement>(".nt-row")!));
    expect(dateButtons()).toEqual([translate("trash.restore"), translate("trash.deleteForever")]);
  });
});
