// The fixed sizes of the library looks, and the pure arithmetic on them the view, its band
// and its arrow keys share: nothing here asks the page's layout.

import { arrowNeighbour } from "../stores/selection";
import { DATE_GROUPS, dateGroupOf, type DateGroup } from "./filters";
import type { DateGroups } from "./libraryData";
import type { View } from "./appState";
import type { Bookmark } from "./types";

export const CARD_SIZES = {
  grid: { columnGap: 24, rowGap: 28, wide: 240, narrow: 190, text: 73 },
  dense: { columnGap: 16, rowGap: 22, wide: 172, narrow: 136, text: 65 },
} as const;

export const ROW_HEIGHT = 60;
export const HEADING_HEIGHT = 31;
export const LIST_GAP = 2;
export const CARD_OVERSCAN = 2;
export const LIST_OVERSCAN = 8;
export const CARD_PAGING_THRESHOLD = 3;
export const LIST_PAGING_THRESHOLD = 20;
export const SELECTION_BAR_ROOM = 120;

export interface GridMetrics {
  columns: number;
  cardWidth: number;
  cardHeight: number;
  columnGap: number;
  rowGap: number;
}

export function gridMetrics(width: number, look: "grid" | "dense", narrow: boolean): GridMetrics {
  const sizes = CARD_SIZES[look];
  const narrowest = narrow ? sizes.narrow : sizes.wide;
  const columns = Math.max(1, Math.floor((width + sizes.columnGap) / (narrowest + sizes.columnGap)));
  const cardWidth = Math.max(0, (width - sizes.columnGap * (columns - 1)) / columns);
  const cardHeight = Math.round((cardWidth * 10) / 16) + sizes.text;
  return { columns, cardWidth, cardHeight, columnGap: sizes.columnGap, rowGap: sizes.rowGap };
}

export type ListEntry = { type: "heading"; group: DateGroup; size: number } | { type: "row"; bookmark: Bookmark; place: number };

export function timeOf(bookmark: Bookmark): string {
  return bookmark.deleted_at ?? bookmark.created_at;
}

export function listEntries(bookmarks: readonly Bookmark[], grouped: boolean, groups: DateGroups | null): ListEntry[] {
  const entries: ListEntry[] = [];
  if (!grouped || !groups) {
    bookmarks.forEach((bookmark, place) => entries.push({ type: "row", bookmark, place }));
    return entries;
  }
  const loadedSizes: Record<DateGroup, number> = { today: 0, yesterday: 0, week: 0, earlier: 0 };
  const groupOf = bookmarks.map((b) => dateGroupOf(timeOf(b), groups.starts));
  for (const group of groupOf) loadedSizes[group] += 1;
  let previous: DateGroup | null = null;
  bookmarks.forEach((bookmark, place) => {
    const group = groupOf[place]!;
    if (group !== previous) {
      entries.push({ type: "heading", group, size: groups.sizes ? groups.sizes[group] : loadedSizes[group] });
      previous = group;
    }
    entries.push({ type: "row", bookmark, place });
  });
  return entries;
}

// The list look's entries for each list the view is given, made again only where the list
// changed: a next page adds the entries of its own bookmarks to those made before, instead of
// one for every loaded bookmark again. Headings that count the loaded rows (no since counts)
// change with every page, and such a list is made whole.
export class ListEntries {
  private bookmarks: readonly Bookmark[] = [];
  private grouped = false;
  private groups: DateGroups | null = null;
  private entries: ListEntry[] = [];

  for(bookmarks: readonly Bookmark[], grouped: boolean, groups: DateGroups | null): ListEntry[] {
    const before = this.bookmarks;
    const sizes = grouped && groups ? groups.sizes : null;
    const grown =
      bookmarks.length >= before.length &&
      grouped === this.grouped &&
      (!grouped || (sizes !== null && sameGroups(groups, this.groups))) &&
      startsWith(bookmarks, before);
    if (!grown) this.entries = listEntries(bookmarks, grouped, groups);
    else if (bookmarks.length > before.length) {
      const entries = this.entries.slice();
      let previous = sizes && before.length > 0 ? dateGroupOf(timeOf(before[before.length - 1]!), groups!.starts) : null;
      for (let place = before.length; place < bookmarks.length; place++) {
        const bookmark = bookmarks[place]!;
        if (sizes) {
          const group = dateGroupOf(timeOf(bookmark), groups!.starts);
          if (group !== previous) {
            entries.push({ type: "heading", group, size: sizes[group] });
            previous = group;
          }
        }
        entries.push({ type: "row", bookmark, place });
      }
      this.entries = entries;
    }
    this.bookmarks = bookmarks;
    this.grouped = grouped;
    this.groups = groups;
    return this.entries;
  }
}

function startsWith(list: readonly Bookmark[], head: readonly Bookmark[]): boolean {
  for (let i = 0; i < head.length; i++) if (list[i] !== head[i]) return false;
  return true;
}

function sameGroups(a: DateGroups | null, b: DateGroups | null): boolean {
  if (a === b) return true;
  if (!a || !b || a.starts.join() !== b.starts.join()) return false;
  return DATE_GROUPS.every((group) => a.sizes?.[group] === b.sizes?.[group]);
}

export const entrySize = (entry: ListEntry) => (entry.type === "heading" ? HEADING_HEIGHT : ROW_HEIGHT) + LIST_GAP;
// A row's key is its place: the virtualiser asks for every entry's key whenever the list
// grows, and a number costs it no new string.
export const entryKey = (entry: ListEntry): string | number => (entry.type === "heading" ? `g-${entry.group}` : entry.place);

export interface Band {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

// The ids under a band given in content coordinates, from the fixed sizes alone.
export function idsUnderBand(band: Band, look: View, bookmarks: readonly Bookmark[], metrics: GridMetrics | null, entries: readonly ListEntry[]): number[] {
  const ids: number[] = [];
  if (look === "list" || !metrics) {
    let y = 0;
    for (const entry of entries) {
      const size = entrySize(entry);
      if (y > band.bottom) break;
      if (entry.type === "row" && y + size - LIST_GAP >= band.top && y <= band.bottom) ids.push(entry.bookmark.id);
      y += size;
    }
    return ids;
  }
  const rowStep = metrics.cardHeight + metrics.rowGap;
  const columnStep = metrics.cardWidth + metrics.columnGap;
  const firstRow = Math.max(0, Math.floor(band.top / rowStep));
  const lastRow = Math.floor(band.bottom / rowStep);
  for (let row = firstRow; row <= lastRow; row++) {
    const top = row * rowStep;
    if (top + metrics.cardHeight < band.top || top > band.bottom) continue;
    for (let column = 0; column < metrics.columns; column++) {
      const left = column * columnStep;
      if (left + metrics.cardWidth < band.left || left > band.right) continue;
      const bookmark = bookmarks[row * metrics.columns + column];
      if (bookmark) ids.push(bookmark.id);
    }
  }
  return ids;
}

// The bookmark an arrow key moves to, or undefined.
export function arrowTarget(key: string, currentId: number | null | undefined, bookmarks: readonly Bookmark[], columns: number): Bookmark | undefined {
  const index = currentId === null || currentId === undefined ? -1 : bookmarks.findIndex((b) => b.id === currentId);
  const target = arrowNeighbour(index, key, bookmarks.length, columns);
  return target === undefined ? undefined : bookmarks[target];
}

// The band scrolls the area when the pointer comes within this distance of an edge.
export const BAND_EDGE = 48;
export function bandScrollStep(distanceIntoMargin: number): number {
  return Math.min(40, Math.ceil(distanceIntoMargin / 3));
}

// The React keys of the card rows and cards drawn. Within one list a card's key stays with its
// bookmark and a row's with its place, so live changes move elements with what they show. A
// row scrolled out of sight hands its element and its cards' elements on to a row coming into
// sight (unless it holds focus), so scrolling fills the elements it has with other bookmarks
// instead of removing a row of cards and making as many anew. A new list (another query's
// first answer) takes over the keys of the rows and cards drawn last, place by place, for the
// same reason: that is most of what stands between a search's answer and its drawn results.
export interface DrawnCardRow {
  key: string;
  cards: string[];
}

export class CardKeys {
  private epoch: number | undefined;
  // Each key stands for at most one row place or one bookmark.
  private rows = new Map<number, string>();
  private cards = new Map<number, string>();
  private made = 0;
  private drawn: (DrawnCardRow & { index: number; ids: readonly number[] })[] = [];

  // `rows` are the rows about to be drawn in order, each with its bookmarks' ids. `takeOver`
  // false makes a new list's elements anew (the old ones hold focus, say); `held` is the place
  // of a row holding focus, whose elements stay its own.
  keysFor(epoch: number, takeOver: boolean, rows: readonly { index: number; ids: readonly number[] }[], held?: number): DrawnCardRow[] {
    if (epoch !== this.epoch) {
      const before = takeOver && this.epoch !== undefined ? this.drawn : [];
      this.epoch = epoch;
      this.rows = new Map();
      this.cards = new Map();
      rows.forEach((row, place) => {
        const old = before[place];
        if (!old) return;
        this.rows.set(row.index, old.key);
        row.ids.forEach((id, column) => {
          const key = old.cards[column];
          if (key !== undefined && !this.cards.has(id)) this.cards.set(id, key);
        });
      });
    } else {
      const places = new Set(rows.map((row) => row.index));
      const ids = new Set(rows.flatMap((row) => row.ids));
      const shown = new Set(this.drawn.flatMap((row) => row.ids));
      const gone = this.drawn.filter((row) => !places.has(row.index) && row.index !== held);
      for (const row of rows) {
        if (this.rows.has(row.index) && this.drawn.some((old) => old.index === row.index)) continue;
        const old = gone.shift();
        if (!old) break;
        this.rows.delete(old.index);
        this.rows.set(row.index, old.key);
        row.ids.forEach((id, column) => {
          const key = old.cards[column];
          const owner = old.ids[column];
          if (key === undefined || owner === undefined || ids.has(owner) || shown.has(id)) return;
          this.cards.delete(owner);
          this.cards.set(id, key);
        });
      }
    }
    this.drawn = rows.map((row) => ({ index: row.index, ids: row.ids, key: this.keyOf(this.rows, row.index, "r"), cards: row.ids.map((id) => this.keyOf(this.cards, id, "c")) }));
    return this.drawn.map(({ key, cards }) => ({ key, cards }));
  }

  private keyOf(keys: Map<number, string>, of: number, prefix: string): string {
    let key = keys.get(of);
    if (key === undefined) {
      key = `${prefix}${++this.made}`;
      keys.set(of, key);
    }
    return key;
  }
}
