// The selected bookmarks, kept across scrolling and reloads, and dropped when changes made
// elsewhere take them out of the view.

import type { BookmarkFilters } from "../api/query";

export interface ChangeRecord {
  kind: "created" | "updated" | "deleted";
  id: number;
  revision: number;
  bookmark: { id: number; deleted_at?: string | null; is_favorite?: boolean } | null;
}

export interface SelectionApi {
  getBookmarkIds: (filters: BookmarkFilters) => Promise<number[]>;
  allFavorite: (ids: number[]) => Promise<boolean>;
  listen: (event: string, handler: (payload: unknown) => void) => () => void;
}

export const SETTLE_DELAY = 150;

// The part of the filters whose change starts a new selection; search, tag and site only
// change how many selected bookmarks are hidden.
export function filterKey(filters: BookmarkFilters): string {
  return JSON.stringify([
    filters.collectionId ?? null,
    filters.onlyCollection ?? false,
    filters.favorites ?? false,
    filters.inbox ?? false,
    filters.trash ?? false,
    filters.reading ?? false,
    filters.read ?? null,
    filters.offline ?? false,
    filters.feed ?? false,
  ]);
}

type Listener = () => void;

export class SelectionStore {
  private selected = new Set<number>();
  private anchor: number | null = null;
  private generationCount = 0;
  private changes = 0;
  private hiddenCount = 0;
  private starred = false;
  private filters: BookmarkFilters = {};
  private key = filterKey({});
  private page = "";
  private listeners = new Set<Listener>();
  private hiddenTimer: ReturnType<typeof setTimeout> | undefined;
  private starTimer: ReturnType<typeof setTimeout> | undefined;
  private unlisteners: (() => void)[] = [];
  private hiddenAsk = 0;
  private starAsk = 0;
  // For each select-all on its way: the bookmarks that events took out of the view since it was
  // asked. Its answer may have been read before those changes.
  private leftSinceAsked = new Set<Set<number>>();

  constructor(private readonly api: SelectionApi) {}

  start(): () => void {
    this.unlisteners = [
      this.api.listen("bookmark-changed", (payload) => this.onChanges([payload as ChangeRecord])),
      this.api.listen("bookmarks-changed", (payload) => this.onChanges(Array.isArray(payload) ? (payload as ChangeRecord[]) : [])),
      this.api.listen("library-invalidated", () => this.onInvalidated()),
    ];
    return () => {
      for (const off of this.unlisteners) off();
      this.unlisteners = [];
      clearTimeout(this.hiddenTimer);
      clearTimeout(this.starTimer);
    };
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }

  get ids(): ReadonlySet<number> {
    return this.selected;
  }
  get hidden(): number {
    return this.hiddenCount;
  }
  get allStarred(): boolean {
    return this.starred;
  }
  get last(): number | null {
    return this.anchor;
  }
  get generation(): number {
    return this.generationCount;
  }
  get changeCounter(): number {
    return this.changes;
  }

  setLast(id: number | null): void {
    this.anchor = id;
  }

  // The view's filters and page; a new filter key or page starts a new selection.
  setView(filters: BookmarkFilters, page: string): void {
    const key = filterKey(filters);
    const searchChanged =
      (filters.search ?? "") !== (this.filters.search ?? "") || (filters.tag ?? null) !== (this.filters.tag ?? null) || (filters.domain ?? null) !== (this.filters.domain ?? null);
    this.filters = filters;
    if (key !== this.key || page !== this.page) {
      this.key = key;
      this.page = page;
      this.reset();
      return;
    }
    if (searchChanged) this.settle(false);
  }

  private reset(): void {
    this.generationCount += 1;
    this.selected = new Set();
    this.anchor = null;
    this.hiddenCount = 0;
    this.starred = false;
    this.notify();
  }

  private changedSelection(): void {
    this.notify();
    this.settle(true);
  }

  update(ids: Iterable<number>): void {
    this.selected = new Set(ids);
    this.changedSelection();
  }

  clear(): void {
    this.selected = new Set();
    this.anchor = null;
    this.changedSelection();
  }

  only(id: number): void {
    this.anchor = id;
    if (this.selected.size === 1 && this.selected.has(id)) return;
    this.selected = new Set([id]);
    this.changedSelection();
  }

  toggle(id: number): void {
    const next = new Set(this.selected);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    this.selected = next;
    this.anchor = id;
    this.changedSelection();
  }

  range(id: number, order: readonly number[]): void {
    const from = this.anchor === null ? -1 : order.indexOf(this.anchor);
    const to = order.indexOf(id);
    if (from < 0 || to < 0) return this.toggle(id);
    const next = new Set(this.selected);
    const [low, high] = from <= to ? [from, to] : [to, from];
    for (let i = low; i <= high; i++) next.add(order[i]!);
    this.selected = next;
    this.anchor = id;
    this.changedSelection();
  }

  async selectAll(): Promise<void> {
    const generation = this.generationCount;
    const left = new Set<number>();
    this.leftSinceAsked.add(left);
    let ids: number[];
    try {
      ids = await this.api.getBookmarkIds(this.filters);
    } catch {
      return;
    } finally {
      this.leftSinceAsked.delete(left);
    }
    // A reset meanwhile: this answer belongs to a selection that is gone.
    if (generation !== this.generationCount) return;
    const next = new Set(this.selected);
    for (const id of ids) if (!left.has(id)) next.add(id);
    this.selected = next;
    this.changedSelection();
  }

  private onChanges(records: ChangeRecord[]): void {
    let removed = false;
    const next = new Set(this.selected);
    for (const record of records) {
      if (!record) continue;
      const bookmark = record.bookmark;
      const inTrash = bookmark ? Boolean(bookmark.deleted_at) : false;
      const gone = !bookmark || inTrash !== Boolean(this.filters.trash);
      for (const left of this.leftSinceAsked) {
        if (gone) left.add(record.id);
        else left.delete(record.id);
      }
      if (!next.has(record.id)) continue;
      if (gone) {
        next.delete(record.id);
        removed = true;
      }
    }
    if (removed) this.selected = next;
    this.changes += 1;
    this.changedSelection();
  }

  private async onInvalidated(): Promise<void> {
    const generation = this.generationCount;
    this.changes += 1;
    if (this.selected.size === 0) return;
    let ids: number[];
    try {
      ids = await this.api.getBookmarkIds({ trash: this.filters.trash ?? false });
    } catch {
      return;
    }
    if (generation !== this.generationCount) return;
    const present = new Set(ids);
    this.selected = new Set([...this.selected].filter((id) => present.has(id)));
    this.changedSelection();
  }

  // One call each after a burst of changes.
  private settle(withStars: boolean): void {
    if (this.selected.size === 0) {
      clearTimeout(this.hiddenTimer);
      clearTimeout(this.starTimer);
      return;
    }
    clearTimeout(this.hiddenTimer);
    this.hiddenTimer = setTimeout(() => void this.askHidden(), SETTLE_DELAY);
    if (!withStars) return;
    clearTimeout(this.starTimer);
    this.starTimer = setTimeout(() => void this.askStarred(), SETTLE_DELAY);
  }

  private async askHidden(): Promise<void> {
    const mine = ++this.hiddenAsk;
    const generation = this.generationCount;
    try {
      const visible = new Set(await this.api.getBookmarkIds(this.filters));
      if (mine !== this.hiddenAsk || generation !== this.generationCount) return;
      this.hiddenCount = [...this.selected].filter((id) => !visible.has(id)).length;
    } catch {
      if (mine !== this.hiddenAsk) return;
      this.hiddenCount = 0;
    }
    this.notify();
  }

  private async askStarred(): Promise<void> {
    const mine = ++this.starAsk;
    const generation = this.generationCount;
    if (this.filters.trash) {
      this.starred = false;
      this.notify();
      return;
    }
    try {
      const all = await this.api.allFavorite([...this.selected]);
      if (mine !== this.starAsk || generation !== this.generationCount) return;
      this.starred = all === true;
    } catch {
      if (mine !== this.starAsk) return;
      this.starred = false;
    }
    this.notify();
  }
}

// ---- Arrow neighbour ---------------------------------------------------------------------------

export function arrowNeighbour(index: number, key: string, count: number, columns: number): number | undefined {
  if (count === 0) return undefined;
  if (index < 0 || index >= count) return 0;
  switch (key) {
    // Left and Right stay within the row: the first and last cards of a row go nowhere.
    case "ArrowLeft":
      return columns >= 2 && index % columns > 0 ? index - 1 : undefined;
    case "ArrowRight":
      return columns >= 2 && index % columns < columns - 1 && index + 1 < count ? index + 1 : undefined;
    case "ArrowUp":
      return index - columns >= 0 ? index - columns : undefined;
    case "ArrowDown": {
      const row = Math.floor(index / columns);
      const lastRow = Math.floor((count - 1) / columns);
      if (row >= lastRow) return undefined;
      return Math.min(index + columns, count - 1);
    }
    default:
      return undefined;
  }
}
