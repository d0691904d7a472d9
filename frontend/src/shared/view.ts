// Small pure functions many views share: bookmark order, texts built from replies, keys,
// sizes and update figures, and what counts as an emoji.

import { translate } from "../i18n/i18n";

// ---- Emoji ---------------------------------------------------------------------------------------

const PICTO = /^\p{Extended_Pictographic}$/u;
const REGIONAL = /^\p{Regional_Indicator}$/u;
const SKIN = /^[\u{1F3FB}-\u{1F3FF}]$/u;
const ZWJ = "\u200d";
const VS16 = "\ufe0f";
const KEYCAP = "\u20e3";
const TAG = /^[\u{E0020}-\u{E007F}]$/u;
const KEYCAP_BASE = /^[0-9#*]$/;

// Pictographs or flag pairs, each optionally followed by skin tones, joiners, VS16 or the
// keycap mark; at most 16 bytes of UTF-8.
export function isEmoji(text: string): boolean {
  if (text === "" || new TextEncoder().encode(text).length > 16) return false;
  const chars = [...text];
  let i = 0;
  let sawBase = false;
  let afterJoiner = false;
  while (i < chars.length) {
    const c = chars[i]!;
    if (REGIONAL.test(c)) {
      if (!REGIONAL.test(chars[i + 1] ?? "")) return false;
      i += 2;
    } else if (PICTO.test(c)) {
      i += 1;
    } else if (KEYCAP_BASE.test(c) && (chars[i + 1] === KEYCAP || (chars[i + 1] === VS16 && chars[i + 2] === KEYCAP))) {
      // A keycap's base counts only with its mark.
      i += 1;
    } else {
      return false;
    }
    sawBase = true;
    afterJoiner = false;
    while (i < chars.length) {
      const m = chars[i]!;
      if (SKIN.test(m) || m === VS16 || m === KEYCAP || TAG.test(m)) {
        i += 1;
      } else if (m === ZWJ) {
        i += 1;
        afterJoiner = true;
        break;
      } else break;
    }
  }
  return sawBase && !afterJoiner;
}

// The last emoji typed that differs from the current one, else the last one.
export function pickEmoji(typed: string, current: string | null): string | null {
  const segmenter = new Intl.Segmenter(undefined, { granularity: "grapheme" });
  const emoji = [...segmenter.segment(typed)].map((s) => s.segment).filter(isEmoji);
  if (emoji.length === 0) return null;
  for (let i = emoji.length - 1; i >= 0; i--) if (emoji[i] !== current) return emoji[i]!;
  return emoji[emoji.length - 1]!;
}

// ---- Bookmark order ------------------------------------------------------------------------------

export type Sort = "newest" | "oldest" | "title" | "site";

export interface OrderedBookmark {
  id: number;
  title?: string;
  domain?: string;
  created_at: string;
  deleted_at?: string | null;
  reading_at?: string | null;
  read_at?: string | null;
  title_key?: string | null;
  site_key?: string | null;
  revision?: number;
  offline_at?: string | null;
}

export interface OrderRecord {
  at: string;
  id: number;
  key: string | null;
  text: string;
}

export function orderRecord(bookmark: OrderedBookmark, sort: Sort, reading: boolean): OrderRecord {
  let at: string;
  if (reading) at = bookmark.read_at ? `0${bookmark.read_at}` : `1${bookmark.reading_at ?? ""}`;
  else at = bookmark.deleted_at ?? bookmark.created_at;
  const key = sort === "title" ? bookmark.title_key ?? null : sort === "site" ? bookmark.site_key ?? null : null;
  const text = sort === "title" ? bookmark.title ?? "" : sort === "site" ? (bookmark.domain ?? "").replace(/^www\./, "") : "";
  return { at, id: bookmark.id, key, text };
}

const plain = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

export function compareRecords(a: OrderRecord, b: OrderRecord, sort: Sort, collator: Intl.Collator): number {
  const newest = () => plain(b.at, a.at) || b.id - a.id;
  if (sort === "newest") return newest();
  if (sort === "oldest") return plain(a.at, b.at) || a.id - b.id;
  const byText = a.key !== null && b.key !== null ? plain(a.key, b.key) : collator.compare(a.text, b.text);
  return byText || newest();
}

export function sortCollator(locale?: string): Intl.Collator {
  return new Intl.Collator(locale, { numeric: true, sensitivity: "accent" });
}

export function compareBookmarks(a: OrderedBookmark, b: OrderedBookmark, sort: Sort = "newest", reading = false, collator = sortCollator()): number {
  return compareRecords(orderRecord(a, sort, reading), orderRecord(b, sort, reading), sort, collator);
}

export function cursorOf(bookmark: OrderedBookmark, sort: Sort, reading = false) {
  const record = orderRecord(bookmark, sort, reading);
  return { at: record.at, id: record.id, key: record.key ?? record.text };
}

export function sortsAfterCursor(
  bookmark: OrderedBookmark,
  cursor: { at: string; id: number; key: string } | null,
  sort: Sort,
  reading = false,
  collator = sortCollator(),
): boolean {
  if (!cursor) return false;
  const record = orderRecord(bookmark, sort, reading);
  const usesKey = record.key !== null;
  const cursorRecord: OrderRecord = { at: cursor.at, id: cursor.id, key: usesKey ? cursor.key : null, text: cursor.key };
  return compareRecords(record, cursorRecord, sort, collator) > 0;
}

export function placeBookmark<T extends OrderedBookmark>(list: readonly T[], bookmark: T, sort: Sort, reading = false, collator = sortCollator()): T[] {
  const index = list.findIndex((b) => b.id === bookmark.id);
  if (index >= 0 && (list[index]!.revision ?? 0) > (bookmark.revision ?? 0)) return [...list];
  if (index >= 0 && (sort === "newest" || sort === "oldest")) {
    const next = [...list];
    next[index] = bookmark;
    return next;
  }
  const rest = list.filter((b) => b.id !== bookmark.id);
  const at = rest.findIndex((b) => compareBookmarks(b, bookmark, sort, reading, collator) > 0);
  return at < 0 ? [...rest, bookmark] : [...rest.slice(0, at), bookmark, ...rest.slice(at)];
}

export function isNewerChange(
  change: { revision: number; bookmark: OrderedBookmark | null },
  known: number | undefined,
  loaded: OrderedBookmark | undefined,
): boolean {
  if (!change.bookmark) return false;
  if (known === undefined || known < change.revision) return true;
  if (known > change.revision) return false;
  if (!loaded) return Boolean(change.bookmark.offline_at);
  return (change.bookmark.offline_at ?? null) !== (loaded.offline_at ?? null);
}

export function sortByName<T extends { name: string; count?: number }>(items: readonly T[], byCount = false, locale?: string): T[] {
  const collator = new Intl.Collator(locale, { numeric: true });
  return [...items].sort((a, b) => (byCount ? (b.count ?? 0) - (a.count ?? 0) : 0) || collator.compare(a.name, b.name));
}

// ---- Texts ---------------------------------------------------------------------------------------

export function clipTitle(title: string): string {
  const chars = [...title];
  return chars.length > 48 ? `${chars.slice(0, 47).join("")}…` : title;
}

export interface UndoReply {
  outcome: "nothing" | "gone" | "no_collection" | "conflict" | "undone";
  action?: string;
  title?: string;
  count?: number;
}

export function undoText(reply: UndoReply): { text: string; alert: boolean } {
  const title = clipTitle(reply.title ?? "");
  if (reply.outcome === "nothing") return { text: translate("undo.nothing"), alert: false };
  if (reply.outcome !== "undone") return { text: translate(`undo.${reply.outcome}`, { title }), alert: true };
  const count = reply.count ?? 1;
  if (count > 1) {
    const key = reply.action === "trash" ? "undo.undoneTrashMany" : reply.action === "restore" ? "undo.undoneRestoreMany" : "undo.undoneMany";
    return { text: translate(key, { count }), alert: false };
  }
  const key =
    reply.action === "trash" ? "undo.undoneTrash" : reply.action === "restore" ? "undo.undoneRestore" : reply.action === "finished" ? "undo.undoneFinished" : "undo.undone";
  return { text: translate(key, { title }), alert: false };
}

// ---- Merging duplicates ----------------------------------------------------------------------------

export interface MergeBookmark {
  id: number;
  notes?: string | null;
  tags?: readonly string[];
  is_favorite?: boolean;
  collection_id?: number | null;
  created_at: string;
  triaged_at?: string | null;
}

export interface MergeResult {
  tags: string[];
  // The kept notes, each trimmed and once; `notes` joins them by a blank line.
  keptNotes: string[];
  notes: string | null;
  favorite: boolean;
  collection_id: number | null;
  triaged_at: string | null;
  created_at: string;
}

// What the main bookmark holds after merging the others into it (others oldest first).
export function mergePreview(main: MergeBookmark, others: readonly MergeBookmark[]): MergeResult {
  const ordered = [...others].sort((a, b) => (a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : a.id - b.id));
  const all = [main, ...ordered];
  const tags: string[] = [];
  for (const bookmark of all) for (const tag of bookmark.tags ?? []) if (!tags.includes(tag)) tags.push(tag);
  const keptNotes: string[] = [];
  for (const bookmark of all) {
    const note = (bookmark.notes ?? "").trim();
    if (note !== "" && !keptNotes.includes(note)) keptNotes.push(note);
  }
  const first = <T,>(pick: (b: MergeBookmark) => T | null | undefined): T | null => {
    for (const bookmark of all) {
      const value = pick(bookmark);
      if (value !== null && value !== undefined) return value;
    }
    return null;
  };
  const created = all.reduce((earliest, b) => (b.created_at < earliest ? b.created_at : earliest), main.created_at);
  return {
    tags,
    keptNotes,
    notes: keptNotes.length > 0 ? keptNotes.join("\n\n") : null,
    favorite: all.some((b) => b.is_favorite),
    collection_id: first((b) => b.collection_id),
    triaged_at: first((b) => b.triaged_at),
    created_at: created,
  };
}

export interface MergeReply {
  groups: number;
  trashed: number;
  title: string | null;
  command: number | null;
}

export function mergeText(reply: MergeReply): string {
  if (reply.groups === 1 && reply.title) return translate("duplicates.merged", { count: reply.trashed + 1, title: clipTitle(reply.title) });
  return translate("duplicates.mergedMany", { count: reply.groups, trashed: reply.trashed });
}

export function dayBucket(time: Date, now: Date = new Date()): "today" | "yesterday" | "earlier" {
  const day = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  const diff = Math.round((day(now) - day(time)) / 86400000);
  return diff <= 0 ? "today" : diff === 1 ? "yesterday" : "earlier";
}

export function feedTitle(feed: { title?: string | null; published_title?: string | null; url: string }): string {
  if (feed.title) return feed.title;
  if (feed.published_title) return feed.published_title;
  try {
    return new URL(feed.url).hostname.replace(/^www\./, "") || feed.url;
  } catch {
    return feed.url;
  }
}

const BROWSERS: Record<string, string> = { chrome: "Chrome", edge: "Edge", firefox: "Firefox", safari: "Safari" };
export function browserName(id: string): string {
  return BROWSERS[id] ?? id;
}

export function deleteCollectionChildText(names: readonly string[], locale?: string): string | undefined {
  if (names.length === 0) return undefined;
  if (names.length === 1) return translate("confirm.deleteCollectionChild", { name: names[0] });
  const list = new Intl.ListFormat(locale, { type: "conjunction" }).format(names);
  return translate("confirm.deleteCollectionChildren", { names: list, count: names.length });
}

// ---- Keys ----------------------------------------------------------------------------------------

export function isMacKeyboard(platform = navigator.platform, userAgent = navigator.userAgent): boolean {
  return /Mac|iPhone|iPad/.test(platform) || /Mac|iPhone|iPad/.test(userAgent);
}

export function ctrlKeyText(key: string, mac = isMacKeyboard()): string {
  return mac ? `⌘${key}` : `${translate("common.ctrl")} ${key}`;
}

export function shiftKeyText(key: string, mac = isMacKeyboard()): string {
  return mac ? `⇧${key}` : `${translate("common.shift")} ${key}`;
}

export function isKey(event: Pick<KeyboardEvent, "code" | "key">, letter: string): boolean {
  return event.code === `Key${letter.toUpperCase()}` || event.key.toLowerCase() === letter.toLowerCase();
}

export function deleteKeyLabel(mac = isMacKeyboard()): string {
  return mac ? "⌫" : "Del";
}

export function isDeleteKey(event: Pick<KeyboardEvent, "key" | "ctrlKey" | "altKey">, mac = isMacKeyboard()): boolean {
  return event.key === "Delete" || (mac && event.key === "Backspace" && !event.ctrlKey && !event.altKey);
}

export function deleteKeyNames(mac = isMacKeyboard()): string {
  return mac ? "Backspace Meta+Backspace Delete" : "Delete";
}

export function isArrowKey(key: string): boolean {
  return key === "ArrowUp" || key === "ArrowDown" || key === "ArrowLeft" || key === "ArrowRight";
}

// ---- Sizes and updates -----------------------------------------------------------------------------

export function sizeText(bytes: number, locale?: string): string {
  const format = (value: number, unit: string) =>
    new Intl.NumberFormat(locale, { style: "unit", unit, maximumFractionDigits: 1 }).format(value);
  if (bytes >= 1_000_000_000) return format(bytes / 1_000_000_000, "gigabyte");
  if (bytes >= 1_000_000) return format(bytes / 1_000_000, "megabyte");
  return format(Math.max(1, bytes / 1000), "kilobyte");
}

export function megabytesText(bytes: number, locale?: string): string {
  return new Intl.NumberFormat(locale, { style: "unit", unit: "megabyte", minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(bytes / 1_000_000);
}

export interface UpdateStatus {
  state: string;
  version?: string | null;
  notes_url?: string | null;
  received?: number | null;
  total?: number | null;
}

export function updateOffer(status: UpdateStatus | null | undefined): UpdateStatus | undefined {
  return status && status.version ? status : undefined;
}

export function downloadPercent(status: UpdateStatus): number | undefined {
  if (status.state !== "downloading" || !status.total) return undefined;
  return Math.min(100, Math.floor(((status.received ?? 0) * 100) / status.total));
}

export const CHANGELOG_PAGE = "https://noraltac.app/changelog/";

export function changelogAddress(version: string): string {
  return `${CHANGELOG_PAGE}#${version}`;
}

// The offer's own notes page only when it is an https address; anything else the feed names
// (another scheme, a malformed text) falls back to the changelog entry of the version.
export function notesAddress(offer: UpdateStatus): string {
  const given = offer.state === "available" ? offer.notes_url : null;
  if (given) {
    try {
      if (new URL(given).protocol === "https:") return given;
    } catch {
      // not an address: the changelog entry below
    }
  }
  return changelogAddress(offer.version ?? "");
}

// ---- Same-site collection --------------------------------------------------------------------

export interface SiteBookmark {
  id: number;
  domain?: string | null;
  collection_id?: number | null;
  deleted_at?: string | null;
}

// The collection that holds most of the other live bookmarks of the same site that have
// one, when it holds at least two and more than half of them (ties: the lower id).
export function sameSiteCollection(
  all: readonly SiteBookmark[],
  bookmark: { id?: number | null; domain?: string | null },
): { collection_id: number; count: number; filed: number } | undefined {
  const counts = new Map<number, number>();
  let filed = 0;
  for (const other of all) {
    if (other.id === bookmark.id || other.deleted_at || other.domain !== bookmark.domain) continue;
    if (other.collection_id === null || other.collection_id === undefined) continue;
    filed += 1;
    counts.set(other.collection_id, (counts.get(other.collection_id) ?? 0) + 1);
  }
  let best: [number, number] | undefined;
  for (const [id, count] of counts) {
    if (!best || count > best[1] || (count === best[1] && id < best[0])) best = [id, count];
  }
  if (!best || best[1] < 2 || best[1] * 2 <= filed) return undefined;
  return { collection_id: best[0], count: best[1], filed };
}

// The most frequent site when more than half of the bookmarks have it; else the first tag of
// the first bookmark that all the others have too; else nothing.
export function commonDomainOrTag(bookmarks: readonly { domain?: string | null; tags?: readonly string[] }[]): string | undefined {
  if (bookmarks.length === 0) return undefined;
  const counts = new Map<string, number>();
  for (const bookmark of bookmarks) if (bookmark.domain) counts.set(bookmark.domain, (counts.get(bookmark.domain) ?? 0) + 1);
  let best: [string, number] | undefined;
  for (const entry of counts) if (!best || entry[1] > best[1]) best = entry;
  if (best && best[1] * 2 > bookmarks.length) return best[0];
  const [first, ...others] = bookmarks;
  return (first!.tags ?? []).find((tag) => others.every((other) => (other.tags ?? []).includes(tag)));
}
