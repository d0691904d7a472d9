// What the cards, rows and menus can ask of the library. The layout hands in the full set;
// `commandActions` is the plain form that calls the native side directly.

import { commands } from "../api/api";
import type { Bookmark } from "./types";

export type SelectMode = "only" | "toggle" | "range";

export interface BookmarkActions {
  openLinks: "browser" | "reader";
  // Opens the bookmark as the open-links preference says.
  follow(bookmark: Bookmark): void;
  openInBrowser(bookmark: Bookmark): void;
  // Left out until the reader exists: no entry, button or key then leads to it.
  read?: (bookmark: Bookmark) => void;
  copyLink(bookmark: Bookmark): void;
  edit(bookmark: Bookmark, field?: "tags" | "notes"): void;
  toggleFavorite(bookmark: Bookmark): void;
  toggleReading(bookmark: Bookmark): void;
  setRead(bookmark: Bookmark, read: boolean): void;
  // Left out until offline copies can be made from the window.
  toggleOffline?: (bookmark: Bookmark) => void;
  moveTo(bookmark: Bookmark, collectionId: number | null): void;
  refreshPreview(bookmark: Bookmark): void;
  trash(bookmark: Bookmark): void;
  restore(bookmark: Bookmark): void;
  deleteForever(bookmark: Bookmark): void;
  filterDomain(domain: string): void;
  filterTag(tag: string): void;
  select(id: number, mode: SelectMode): void;
}

// Only http and https addresses become links; anything else (javascript:, data:, file:) is
// shown as text and opened nowhere.
// Every card of a new list asks for its link's address several times over; parsing one costs
// more than looking it up.
const hrefs = new Map<string, string | undefined>();
const HREFS_KEPT = 4096;

export function safeHref(url: string): string | undefined {
  if (hrefs.has(url)) return hrefs.get(url);
  let href: string | undefined;
  try {
    const parsed = new URL(url);
    href = parsed.protocol === "http:" || parsed.protocol === "https:" ? parsed.href : undefined;
  } catch {
    href = undefined;
  }
  if (hrefs.size >= HREFS_KEPT) hrefs.clear();
  hrefs.set(url, href);
  return href;
}

export function commandActions(handlers: Partial<BookmarkActions> = {}): BookmarkActions {
  const report = (failure: unknown) => console.error(failure);
  const openInBrowser = (bookmark: Bookmark) => {
    const href = safeHref(bookmark.url);
    if (href) commands.openUrlExternal(href).catch(report);
  };
  return {
    openLinks: "browser",
    follow: openInBrowser,
    openInBrowser,
    copyLink: (bookmark) => void navigator.clipboard?.writeText(bookmark.url).catch(report),
    edit: () => undefined,
    toggleFavorite: (bookmark) => void commands.updateBookmark(bookmark.id, { is_favorite: !bookmark.is_favorite }).catch(report),
    toggleReading: (bookmark) => void commands.bulkUpdate([bookmark.id], { action: "reading", reading: bookmark.reading_at === null }).catch(report),
    setRead: (bookmark, read) => void commands.bulkUpdate([bookmark.id], { action: "read", read }).catch(report),
    moveTo: (bookmark, collectionId) => void commands.updateBookmark(bookmark.id, { collection: collectionId }).catch(report),
    refreshPreview: (bookmark) => void commands.refreshPreview(bookmark.id).catch(report),
    trash: (bookmark) => void commands.trashBookmark(bookmark.id).catch(report),
    restore: (bookmark) => void commands.restoreBookmark(bookmark.id).catch(report),
    deleteForever: (bookmark) => void commands.deleteForever(bookmark.id).catch(report),
    filterDomain: () => undefined,
    filterTag: () => undefined,
    select: () => undefined,
    ...handlers,
  };
}
