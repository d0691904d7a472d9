// The loaded part of the library the view shows, kept current by the native side's change
// events. Every reply is matched to a generation so that a late one never overwrites what a
// newer reply or event put there; every bookmark's highest known revision decides whether a
// copy is newer than the one held.

import type { BookmarkFilters, QueryExtra } from "../api/query";
import { buildTree, treeOrder, applyMoveLocally, type Collection } from "../shared/tree";
import { sortByName, sortCollator } from "../shared/view";
import {
  BASE_FILTERS,
  belongs,
  bookmarkTime,
  dateStarts,
  effectiveSort,
  groupSizes,
  hasSearch,
  isGrouped,
  onlySearchDiffers,
  orderOf,
  queryFilters,
  sameFilters,
  type DateGroup,
  type ViewQuery,
} from "./filters";
import { EMPTY_COUNTS, type Bookmark, type BookmarkChange, type BookmarkPage, type DomainCount, type LibraryCounts, type PageCursor, type TagCount } from "./types";

// The native calls the data needs; the real set is built from `commands` in useLibraryData.
export interface LibraryApi {
  getBookmarks(filters: BookmarkFilters, extra?: QueryExtra): Promise<BookmarkPage>;
  getBookmarkIds(filters: BookmarkFilters, sort?: string): Promise<number[]>;
  getCollections(): Promise<Collection[]>;
  getTags(): Promise<TagCount[]>;
  getDomains(): Promise<DomainCount[]>;
  getCounts(): Promise<LibraryCounts>;
  moveCollection(id: number, parent: number | null, before: number | null): Promise<unknown>;
  renameCollection(id: number, name: string): Promise<unknown>;
  setCollectionStyle(id: number, color: string | null, icon: string | null): Promise<unknown>;
  setSortLanguage(language: string): Promise<unknown>;
  createStarterLibrary(names: string[], links: unknown[]): Promise<{ links?: unknown[] } | null>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  errorText(failure: unknown): string;
}

export interface DateGroups {
  starts: string[];
  sizes: Record<DateGroup, number> | null;
}

export interface LibrarySnapshot {
  query: ViewQuery;
  bookmarks: readonly Bookmark[];
  total: number;
  dateGroups: DateGroups | null;
  hasMore: boolean;
  loadingMore: boolean;
  loadMoreFailed: boolean;
  collections: readonly Collection[];
  tags: readonly TagCount[];
  domains: readonly DomainCount[];
  counts: LibraryCounts;
  loading: boolean;
  slowLoading: boolean;
  // The first list answer for the current query has arrived.
  loaded: boolean;
  // Advances when the list becomes the first answer of another query (not with paging,
  // events or a reload of the same query).
  listEpoch: number;
  firstRun: boolean;
  error: string | null;
  // The first page of another section failed: the failure stands where its list would be.
  listError: string | null;
  pendingCount: number;
}

export interface LibraryOptions {
  language?: () => string;
  starterNames?: () => string[];
  starterLinks?: unknown[];
  now?: () => Date;
  onFirstRun?: () => void;
}

export const SEARCH_PAUSE_MS = 150;
// A keystroke whose query comes later than this is taken for an old one: the whole pause runs.
const TYPED_QUERY_WITHIN_MS = 1000;
export const CATALOG_COALESCE_MS = 150;
export const RECOUNT_DELAY_MS = 250;
export const SLOW_LOAD_MS = 300;
// Scrolled further down than this, a new bookmark in the newest-first order waits in the
// pending map instead of pushing the list down under the person's eyes.
export const PENDING_SCROLL_PX = 20;
// A bulk change with more unknown-collection entries than this is checked with one id list.
const ID_LIST_CHECK_OVER = 8;

// What the layout around the list shows: it changes with the catalog, the counts and errors,
// not with each list the view draws.
export interface LibraryShellSnapshot {
  collections: Collection[];
  tags: TagCount[];
  domains: DomainCount[];
  counts: LibraryCounts;
  error: string | null;
  firstRun: boolean;
}

type Listener = () => void;

export class LibraryData {
  private query: ViewQuery = { filters: BASE_FILTERS, sort: "newest" };
  private list: Bookmark[] = [];
  private total = 0;
  private starts: string[] | null = null;
  private since: number[] | null = null;
  private heldGroups: { starts: string[]; since: number[] | null; total: number; groups: DateGroups } | null = null;
  private next: PageCursor | null = null;
  private loadMoreFailed = false;
  private loadingMore = false;
  private loading = false;
  private slowLoading = false;
  private loaded = false;
  private listEpoch = 0;
  private listQuery: ViewQuery | null = null;
  private firstRun = false;
  private error: string | null = null;
  private listError: string | null = null;
  private collections: Collection[] = [];
  private tags: TagCount[] = [];
  private domains: DomainCount[] = [];
  private counts: LibraryCounts = EMPTY_COUNTS;

  private readonly known = new Map<number, number>();
  // The loaded bookmarks by id, kept with `list`.
  private loadedById = new Map<number, Bookmark>();
  private readonly beyond = new Map<number, Bookmark>();
  private readonly pending = new Map<number, Bookmark>();

  private primed: { query: ViewQuery; starts: string[] | null; page: Promise<BookmarkPage>; answer?: BookmarkPage } | null = null;
  private listGeneration = 0;
  private catalogGeneration = 0;
  private totalGeneration = 0;
  // Changes heard while a full load is on its way; null when no load runs.
  private crossing: BookmarkChange[] | null = null;
  // Advances with every change made to the collection list, local or from the catalog.
  private collectionsVersion = 0;
  private collectionWrites: Promise<unknown> = Promise.resolve();
  private collectionWritesPending = 0;
  private catalogSkipped = false;

  private scrollTop: () => number = () => 0;
  // When the search box last took a key, if its query has not come yet.
  private typedAt: number | null = null;
  private closed = false;
  private searchTimer: ReturnType<typeof setTimeout> | undefined;
  private catalogTimer: ReturnType<typeof setTimeout> | undefined;
  private recountTimer: ReturnType<typeof setTimeout> | undefined;
  private slowTimer: ReturnType<typeof setTimeout> | undefined;
  private midnightTimer: ReturnType<typeof setTimeout> | undefined;
  private unlisteners: (() => void)[] = [];

  private listeners = new Set<Listener>();
  private scrollTopListeners = new Set<Listener>();
  private snapshot: LibrarySnapshot;
  private shell: LibraryShellSnapshot;

  constructor(
    private readonly api: LibraryApi,
    private readonly options: LibraryOptions = {},
  ) {
    this.snapshot = this.build();
    this.shell = this.buildShell();
  }

  // ---- Subscription ---------------------------------------------------------------------------

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): LibrarySnapshot => this.snapshot;

  // The same object until one of its parts changes.
  getShellSnapshot = (): LibraryShellSnapshot => this.shell;

  // The view scrolls to the top when asked (reveal).
  onScrollToTop(listener: Listener): () => void {
    this.scrollTopListeners.add(listener);
    return () => this.scrollTopListeners.delete(listener);
  }

  // How far the view is scrolled, asked when a new bookmark comes: new bookmarks wait while it
  // is down the list. Asked then, not reported on every scroll event: a scroll listener reading
  // the position after the virtualiser has placed its rows forces a layout of them inside the
  // scroll event, on every frame of the scroll.
  readScrollTopFrom(read: () => number): void {
    this.scrollTop = read;
  }

  private now(): Date {
    return this.options.now ? this.options.now() : new Date();
  }

  // The same object while the starts and counts stay: the list look makes its headings again
  // when they change, and a next page or a loading flag changes neither.
  private dateGroups(): DateGroups | null {
    if (!this.starts) return null;
    const held = this.heldGroups;
    if (held && held.starts === this.starts && held.since === this.since && held.total === this.total) return held.groups;
    const groups = { starts: this.starts, sizes: this.since ? groupSizes(this.total, this.since) : null };
    this.heldGroups = { starts: this.starts, since: this.since, total: this.total, groups };
    return groups;
  }

  private build(): LibrarySnapshot {
    return {
      query: this.query,
      bookmarks: this.list,
      total: this.total,
      dateGroups: this.dateGroups(),
      hasMore: this.next !== null,
      loadingMore: this.loadingMore,
      loadMoreFailed: this.loadMoreFailed,
      collections: this.collections,
      tags: this.tags,
      domains: this.domains,
      counts: this.counts,
      loading: this.loading,
      slowLoading: this.slowLoading,
      loaded: this.loaded,
      listEpoch: this.listEpoch,
      firstRun: this.firstRun,
      error: this.error,
      listError: this.listError,
      pendingCount: this.pending.size,
    };
  }

  private buildShell(): LibraryShellSnapshot {
    return { collections: this.collections, tags: this.tags, domains: this.domains, counts: this.counts, error: this.error, firstRun: this.firstRun };
  }

  private changed(): void {
    if (this.closed) return;
    this.snapshot = this.build();
    const shell = this.shell;
    if (
      shell.collections !== this.collections ||
      shell.tags !== this.tags ||
      shell.domains !== this.domains ||
      shell.counts !== this.counts ||
      shell.error !== this.error ||
      shell.firstRun !== this.firstRun
    )
      this.shell = this.buildShell();
    for (const listener of [...this.listeners]) listener();
  }

  // ---- Start and end ----------------------------------------------------------------------------

  // Subscribes to the change events and runs the window's start: the starter library, the sort
  // language, the catalog. The list itself loads when the view sets its query.
  start(): () => void {
    this.closed = false;
    this.unlisteners = [
      this.api.listen("bookmark-changed", (payload) => this.onChanges([payload as BookmarkChange], false)),
      this.api.listen("bookmarks-changed", (payload) => this.onChanges(payload as BookmarkChange[], true)),
      this.api.listen("library-invalidated", () => void this.invalidated()),
      this.api.listen("duplicates-changed", () => this.scheduleCatalog()),
    ];
    this.armMidnight();
    void this.startWindow();
    return () => this.close();
  }

  close(): void {
    this.closed = true;
    for (const unlisten of this.unlisteners) unlisten();
    this.unlisteners = [];
    for (const timer of [this.searchTimer, this.catalogTimer, this.recountTimer, this.slowTimer, this.midnightTimer]) clearTimeout(timer);
  }

  private async startWindow(): Promise<void> {
    try {
      const names = this.options.starterNames?.() ?? [];
      const reply = await this.api.createStarterLibrary(names, this.options.starterLinks ?? []);
      if (reply && Array.isArray(reply.links) && reply.links.length > 0) {
        this.firstRun = true;
        this.options.onFirstRun?.();
        this.changed();
        // A list asked for before the starter links were written holds none of them, and the
        // event that says the library changed can go out before the page's event stream is
        // up: without this the first window could keep its empty state over a full library.
        if (this.loaded || this.loading) void this.refresh();
      }
    } catch {
      // A library that cannot take the starter set still opens.
    }
    await this.setSortLanguage();
    await this.refreshCatalog();
  }

  private async setSortLanguage(): Promise<void> {
    try {
      await this.api.setSortLanguage(this.options.language?.() ?? "en");
    } catch {
      // The keys of the last language stay in use.
    }
  }

  // The interface language changed: tags sort again, the keys follow, and the orders that
  // use them load again.
  async languageChanged(): Promise<void> {
    this.tags = this.sortTags(this.tags);
    this.changed();
    await this.setSortLanguage();
    await this.refreshCatalog();
    if (this.query.sort === "title" || this.query.sort === "site") await this.refresh();
  }

  private armMidnight(): void {
    const now = this.now();
    const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1, 0, 0, 1);
    this.midnightTimer = setTimeout(() => {
      void this.refresh();
      this.armMidnight();
    }, Math.max(1000, midnight.getTime() - now.getTime()));
  }

  // ---- The query ---------------------------------------------------------------------------------

  // The search box took a key, at `at` on the page's clock (an event's time stamp). The typing
  // pause counts from the key: the query itself comes after the window has drawn it, which
  // under load is tens of milliseconds later.
  searchTyped(at: number = performance.now()): void {
    this.typedAt = at;
  }

  setQuery(query: ViewQuery): void {
    const before = this.query;
    const typedAt = this.typedAt;
    this.typedAt = null;
    // The same query again: its list is in or on its way (the window asks for its first list
    // before it draws, and again when the view sets its query).
    if (before.sort === query.sort && sameQueryFilters(before, query) && (this.loaded || this.loading)) return;
    this.query = query;
    // The held-back bookmarks and the cursor belong to the old list.
    this.pending.clear();
    this.next = null;
    this.listGeneration += 1;
    clearTimeout(this.searchTimer);
    if (onlySearchDiffers(before, query) && this.loaded) {
      const generation = this.listGeneration;
      const waited = typedAt === null ? 0 : performance.now() - typedAt;
      const pause = waited >= 0 && waited <= TYPED_QUERY_WITHIN_MS ? Math.max(0, SEARCH_PAUSE_MS - waited) : SEARCH_PAUSE_MS;
      this.searchTimer = setTimeout(() => {
        if (generation === this.listGeneration) void this.refresh();
      }, pause);
      this.changed();
    } else {
      void this.refresh();
    }
  }

  private extra(more: QueryExtra = {}): QueryExtra {
    return { sort: effectiveSort(this.query), ...more };
  }

  private order() {
    return orderOf(this.query, sortCollator(this.options.language?.()));
  }

  // ---- Full load ----------------------------------------------------------------------------------

  async refresh(): Promise<void> {
    const generation = ++this.listGeneration;
    this.loading = true;
    clearTimeout(this.slowTimer);
    this.slowTimer = setTimeout(() => {
      if (generation === this.listGeneration && this.loading) {
        this.slowLoading = true;
        this.changed();
      }
    }, SLOW_LOAD_MS);
    // A load that events crossed runs once more; the second answer is taken whatever
    // arrives meanwhile, and those events are applied to it by revision, so a steady stream
    // of events cannot keep the list loading.
    for (let attempt = 0; ; attempt++) {
      this.crossing = [];
      const starts = isGrouped(this.query) ? dateStarts(this.now()) : null;
      const primed = attempt === 0 ? this.takePrimed(starts) : null;
      const asked = primed?.page ?? this.askFirstPage(starts);
      // The request is on its way before the page redraws for the loading state.
      if (attempt === 0) this.changed();
      let page: BookmarkPage;
      try {
        // A first page already in is taken at once: the view that set the query is then made
        // with its bookmarks, in the same pass as the window around it.
        page = primed?.answer ?? (await asked);
      } catch (failure) {
        if (generation !== this.listGeneration || this.closed) return;
        this.crossing = null;
        if (this.listQuery === this.query) {
          // A reload of the list on screen: it stays, with the failure above it.
          this.error = this.api.errorText(failure);
        } else {
          // Another section's bookmarks must not stand under this section's heading.
          this.beyond.clear();
          this.setList([]);
          this.total = 0;
          this.next = null;
          this.starts = null;
          this.since = null;
          this.listQuery = null;
          this.listError = this.api.errorText(failure);
        }
        this.endLoading();
        return;
      }
      if (generation !== this.listGeneration || this.closed) return;
      const crossed = this.crossing;
      if (crossed.length > 0 && attempt === 0) continue;
      this.crossing = null;
      this.takePage(page, starts);
      this.endLoading();
      if (crossed.length > 0) await this.applyChanges(crossed, false, true);
      return;
    }
  }

  private askFirstPage(starts: string[] | null, query: ViewQuery = this.query): Promise<BookmarkPage> {
    try {
      return this.api.getBookmarks(queryFilters(query.filters), { sort: effectiveSort(query), ...(starts ? { since: starts } : {}) });
    } catch (failure) {
      return Promise.reject(failure);
    }
  }

  // The window asks for its first page beside its question whether the library is open, not
  // after the answer: the first load of the same query takes that page, or asks again if it
  // failed (a library still opening refuses it).
  primeFirstPage(query: ViewQuery): void {
    if (this.loaded || this.loading) return;
    const starts = isGrouped(query) ? dateStarts(this.now()) : null;
    const page = this.askFirstPage(starts, query);
    const primed: NonNullable<LibraryData["primed"]> = { query, starts, page };
    page.then(
      (answer) => (primed.answer = answer),
      () => undefined,
    );
    this.primed = primed;
  }

  private takePrimed(starts: string[] | null): { page: Promise<BookmarkPage>; answer?: BookmarkPage } | null {
    const primed = this.primed;
    this.primed = null;
    if (!primed || primed.query.sort !== this.query.sort || !sameQueryFilters(primed.query, this.query)) return null;
    if ((primed.starts ?? []).join() !== (starts ?? []).join()) return null;
    return { page: primed.page.catch(() => this.askFirstPage(starts)), ...(primed.answer ? { answer: primed.answer } : {}) };
  }

  private endLoading(): void {
    clearTimeout(this.slowTimer);
    this.loading = false;
    this.slowLoading = false;
    this.changed();
  }

  private takePage(page: BookmarkPage, starts: string[] | null): void {
    this.beyond.clear();
    for (const item of page.items) this.noteRevision(item.id, item.revision);
    this.setList(page.items.filter((item) => !this.pending.has(item.id)));
    this.total = page.total ?? page.items.length;
    this.starts = starts;
    this.since = starts ? page.since_counts ?? null : null;
    this.next = page.next;
    this.loadMoreFailed = false;
    this.error = null;
    this.listError = null;
    this.loaded = true;
    if (this.listQuery !== this.query) {
      this.listQuery = this.query;
      this.listEpoch += 1;
    }
    this.totalGeneration += 1;
  }

  private setList(list: Bookmark[]): void {
    this.list = list;
    this.loadedById = new Map(list.map((b) => [b.id, b]));
  }

  // Where a loaded bookmark stands: found by its order in the sorted list, else by a walk
  // (a bookmark replaced where it stood under the title order may sit out of order).
  private indexOfLoaded(loaded: Bookmark, order: (a: Bookmark, b: Bookmark) => number): number {
    const list = this.list;
    let low = 0;
    let high = list.length;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (order(list[mid]!, loaded) < 0) low = mid + 1;
      else high = mid;
    }
    if (list[low]?.id === loaded.id) return low;
    return list.findIndex((b) => b.id === loaded.id);
  }

  // The first place whose bookmark sorts after this one.
  private insertionPoint(bookmark: Bookmark, order: (a: Bookmark, b: Bookmark) => number): number {
    const list = this.list;
    let low = 0;
    let high = list.length;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (order(list[mid]!, bookmark) <= 0) low = mid + 1;
      else high = mid;
    }
    return low;
  }

  private noteRevision(id: number, revision: number): void {
    const known = this.known.get(id);
    if (known === undefined || revision > known) this.known.set(id, revision);
  }

  // ---- Next page ---------------------------------------------------------------------------------

  async loadMore(): Promise<void> {
    if (!this.next || this.loadingMore || this.loadMoreFailed || this.loading) return;
    const generation = this.listGeneration;
    const after = this.next;
    this.loadingMore = true;
    this.changed();
    let page: BookmarkPage;
    try {
      page = await this.api.getBookmarks(queryFilters(this.query.filters), this.extra({ after }));
    } catch (failure) {
      if (generation !== this.listGeneration || this.closed) return;
      this.loadingMore = false;
      this.loadMoreFailed = true;
      this.error = this.api.errorText(failure);
      this.changed();
      return;
    }
    if (generation !== this.listGeneration || this.closed) return;
    // Work in proportion to the page, not to the list: a list of 100,000 loaded bookmarks
    // gets its next hundred without being copied into new sets and maps.
    const addedIds = new Set<number>();
    const added: Bookmark[] = [];
    for (const item of page.items) {
      if (this.loadedById.has(item.id) || addedIds.has(item.id) || this.pending.has(item.id)) continue;
      const known = this.known.get(item.id);
      let use: Bookmark | undefined = item;
      if (known !== undefined && item.revision < known) {
        // An event told of a newer state while the page was on its way.
        use = this.beyond.get(item.id);
        if (use && use.revision < known) use = undefined;
      }
      this.beyond.delete(item.id);
      if (!use) continue;
      this.noteRevision(use.id, use.revision);
      addedIds.add(use.id);
      added.push(use);
    }
    let list = this.list.concat(added);
    const placed: Bookmark[] = [...added];
    this.next = page.next;
    // Bookmarks held beyond the window whose place now lies inside the loaded part.
    const last = list[list.length - 1];
    const order = this.order();
    for (const [id, held] of [...this.beyond]) {
      if (this.next === null || (last && order(held, last) <= 0)) {
        this.beyond.delete(id);
        list = insertSorted(list.filter((b) => b.id !== id), held, order);
        placed.push(held);
      }
    }
    this.list = list;
    for (const bookmark of placed) this.loadedById.set(bookmark.id, bookmark);
    this.loadingMore = false;
    this.changed();
  }

  // ---- Catalog ----------------------------------------------------------------------------------

  async refreshCatalog(): Promise<void> {
    const generation = ++this.catalogGeneration;
    const version = this.collectionsVersion;
    try {
      const [collections, tags, domains, counts] = await Promise.all([
        this.api.getCollections(),
        this.api.getTags(),
        this.api.getDomains(),
        this.api.getCounts(),
      ]);
      if (generation !== this.catalogGeneration || this.closed) return;
      if (version === this.collectionsVersion) {
        this.collections = treeOrder(buildTree(collections)).map((node) => node.item);
        this.collectionsVersion += 1;
      } else {
        // A local collection change overtook this answer; its own reload brings the list.
        this.catalogSkipped = true;
      }
      this.tags = this.sortTags(tags);
      this.domains = domains;
      this.counts = counts;
      this.changed();
    } catch (failure) {
      if (generation !== this.catalogGeneration || this.closed) return;
      this.error = this.api.errorText(failure);
      this.changed();
    }
  }

  // Refreshes asked for by events within a short while share one call.
  scheduleCatalog(): void {
    if (this.catalogTimer !== undefined) return;
    this.catalogTimer = setTimeout(() => {
      this.catalogTimer = undefined;
      void this.refreshCatalog();
    }, CATALOG_COALESCE_MS);
  }

  private sortTags(tags: readonly TagCount[]): TagCount[] {
    return sortByName(tags, true, this.options.language?.());
  }

  // ---- Recount -----------------------------------------------------------------------------------

  private scheduleRecount(): void {
    clearTimeout(this.recountTimer);
    this.recountTimer = setTimeout(() => void this.recount(), RECOUNT_DELAY_MS);
  }

  private async recount(): Promise<void> {
    const list = this.listGeneration;
    const totals = this.totalGeneration;
    const starts = this.starts;
    try {
      const page = await this.api.getBookmarks(queryFilters(this.query.filters), this.extra({ limit: 1, ...(starts ? { since: starts } : {}) }));
      if (list !== this.listGeneration || this.closed) return;
      if (totals !== this.totalGeneration) {
        // The total moved while the count was on its way: count again.
        this.scheduleRecount();
        return;
      }
      if (page.total !== null) this.total = page.total;
      if (starts) this.since = page.since_counts ?? null;
      this.totalGeneration += 1;
      this.changed();
    } catch {
      // The next event or load brings the figures back.
    }
  }

  private adjustTotal(delta: number, bookmark: Bookmark): void {
    this.total = Math.max(0, this.total + delta);
    if (this.starts && this.since) {
      const time = bookmarkTime(bookmark);
      this.since = this.since.map((count, i) => (this.starts![i]! <= time ? Math.max(0, count + delta) : count));
    }
    this.totalGeneration += 1;
  }

  // ---- Change events ----------------------------------------------------------------------------

  private isNewer(change: BookmarkChange): boolean {
    const known = this.known.get(change.id);
    if (known === undefined || change.revision > known) return true;
    if (change.revision < known || !change.bookmark) return false;
    // Saving an offline copy leaves the revision as it was.
    const loaded = this.find(change.id);
    if (!loaded) return Boolean(change.bookmark.offline_at);
    return (loaded.offline_at ?? null) !== (change.bookmark.offline_at ?? null);
  }

  private find(id: number): Bookmark | undefined {
    return this.loadedById.get(id) ?? this.pending.get(id) ?? this.beyond.get(id);
  }

  private onChanges(changes: BookmarkChange[], many: boolean): void {
    if (this.closed || !Array.isArray(changes)) return;
    if (this.crossing) {
      const fresh = changes.filter((change) => this.isNewer(change));
      if (fresh.length > 0) this.crossing.push(...fresh);
      if (fresh.length > 0 || many) this.scheduleCatalog();
      return;
    }
    void this.applyChanges(changes, many);
  }

  // `crossedLoad`: the changes came while the list now held was on its way, so its total may
  // or may not count them already.
  private async applyChanges(changes: BookmarkChange[], many: boolean, crossedLoad = false): Promise<void> {
    const fresh = changes.filter((change) => this.isNewer(change));
    for (const change of fresh) this.noteRevision(change.id, change.revision);
    if (fresh.length === 0) {
      if (many) this.scheduleCatalog();
      return;
    }
    const generation = this.listGeneration;
    const filters = this.query.filters;
    const decided = new Map<number, boolean>();
    const unsure: BookmarkChange[] = [];
    for (const change of fresh) {
      if (!change.bookmark) decided.set(change.id, false);
      else {
        const verdict = belongs(change.bookmark, filters, this.collections);
        if (verdict === "ask") unsure.push(change);
        else decided.set(change.id, verdict === "yes");
      }
    }
    if (unsure.length > 0) {
      try {
        if (hasSearch(filters) || unsure.length > ID_LIST_CHECK_OVER) {
          const ids = new Set(await this.api.getBookmarkIds(queryFilters(filters), effectiveSort(this.query)));
          for (const change of unsure) decided.set(change.id, ids.has(change.id));
        } else {
          const answers = await Promise.all(
            unsure.map((change) => this.api.getBookmarks(queryFilters(filters), this.extra({ id: change.id, limit: 1 }))),
          );
          unsure.forEach((change, i) => decided.set(change.id, answers[i]!.items.some((b) => b.id === change.id)));
        }
      } catch {
        if (generation === this.listGeneration && !this.closed) void this.refresh();
        return;
      }
      if (generation !== this.listGeneration || this.closed) return;
    }
    // One copy for the whole batch; the placing below changes it in place, so a bulk change
    // of thousands of bookmarks on a long list costs a search and a splice each.
    this.list = this.list.slice();
    for (const change of fresh) {
      // A newer event for the same bookmark came while the answer was on its way.
      if (this.known.get(change.id) !== change.revision) continue;
      if (decided.get(change.id) && change.bookmark) this.place(change.bookmark, change.kind, crossedLoad);
      else this.remove(change.id, change.bookmark);
    }
    this.scheduleCatalog();
    this.changed();
  }

  // Both change `list` in place: callers hand them a copy of their own.
  private remove(id: number, now: Bookmark | null): void {
    const old = this.loadedById.get(id);
    if (old) {
      this.list.splice(this.indexOfLoaded(old, this.order()), 1);
      this.loadedById.delete(id);
      this.adjustTotal(-1, old);
      return;
    }
    const held = this.beyond.get(id) ?? this.pending.get(id);
    if (held) {
      this.beyond.delete(id);
      this.pending.delete(id);
      this.adjustTotal(-1, held);
      return;
    }
    if (this.next === null) return;
    const last = this.list[this.list.length - 1];
    // Where it stood in this list: outside the Trash a bookmark's place is its creation.
    const where = now && (this.query.filters.onlyTrash ? now.deleted_at !== null : true) ? { ...now, deleted_at: this.query.filters.onlyTrash ? now.deleted_at : null } : null;
    if (where && last && this.order()(where, last) < 0) return;
    this.scheduleRecount();
  }

  private place(bookmark: Bookmark, kind: BookmarkChange["kind"], crossedLoad = false): void {
    const order = this.order();
    const loaded = this.loadedById.get(bookmark.id);
    if (loaded && loaded.revision > bookmark.revision) return;
    const sort = this.query.sort;
    const keyed = (sort === "title" || sort === "site") && !this.query.filters.onlyTrash && !this.query.filters.onlyReading;
    if (loaded && keyed) {
      // A renamed bookmark stays where the person saw it.
      this.list[this.indexOfLoaded(loaded, order)] = bookmark;
      this.loadedById.set(bookmark.id, bookmark);
      return;
    }
    if (loaded) {
      this.list.splice(this.indexOfLoaded(loaded, order), 1);
      this.loadedById.delete(bookmark.id);
    }
    const last = this.list[this.list.length - 1];
    const wasBeyond = this.beyond.has(bookmark.id);
    const wasPending = this.pending.has(bookmark.id);
    if (this.next !== null && (!last || order(bookmark, last) > 0) && !wasPending) {
      this.beyond.set(bookmark.id, bookmark);
      if (loaded || wasBeyond) return;
      // A page read after the creation counts a bookmark it does not carry: only a count can tell.
      if (kind === "created" && !crossedLoad) this.adjustTotal(1, bookmark);
      else this.scheduleRecount();
      return;
    }
    this.beyond.delete(bookmark.id);
    const holdBack = wasPending || (!loaded && sort === "newest" && !this.query.filters.onlyReading && kind === "created" && this.scrollTop() > PENDING_SCROLL_PX);
    if (holdBack) {
      this.pending.set(bookmark.id, bookmark);
      if (!loaded && !wasPending && !wasBeyond) this.adjustTotal(1, bookmark);
      return;
    }
    this.list.splice(this.insertionPoint(bookmark, order), 0, bookmark);
    this.loadedById.set(bookmark.id, bookmark);
    if (!loaded && !wasBeyond) this.adjustTotal(1, bookmark);
  }

  // Scrolls to the top and merges the held-back bookmarks in order.
  reveal(): void {
    const order = this.order();
    let list = this.list;
    for (const held of this.pending.values()) list = insertSorted(list.filter((b) => b.id !== held.id), held, order);
    this.pending.clear();
    this.setList(list);
    for (const listener of [...this.scrollTopListeners]) listener();
    this.changed();
  }

  // The held-back bookmarks are shown some other way (a reload): forget them.
  replaced(): void {
    this.pending.clear();
    this.changed();
  }

  private async invalidated(): Promise<void> {
    this.known.clear();
    this.beyond.clear();
    await this.setSortLanguage();
    void this.refreshCatalog();
    await this.refresh();
  }

  // ---- Collections, changed on the page first ----------------------------------------------------

  moveCollection(id: number, parent: number | null, before: number | null): Promise<void> {
    return this.optimistic(applyMoveLocally(this.collections, { id, parent, before }), () => this.api.moveCollection(id, parent, before));
  }

  renameCollection(id: number, name: string): Promise<void> {
    const trimmed = name.trim();
    return this.optimistic(
      this.collections.map((c) => (c.id === id ? { ...c, name: trimmed } : c)),
      () => this.api.renameCollection(id, trimmed),
    );
  }

  styleCollection(id: number, color: string | null, icon: string | null): Promise<void> {
    return this.optimistic(
      this.collections.map((c) => (c.id === id ? { ...c, color, icon } : c)),
      () => this.api.setCollectionStyle(id, color, icon),
    );
  }

  // On failure the list from before comes back only when nothing else changed it since;
  // otherwise putting it back would undo those changes, so the catalog is read again.
  // The writes go out one after another, each once the one before has its answer: two calls
  // can travel on different connections, and a later change overtaken by an earlier one
  // (a colour, then an icon, each with the whole style) would be lost.
  private async optimistic(next: Collection[], run: () => Promise<unknown>): Promise<void> {
    const before = this.collections;
    this.collections = treeOrder(buildTree(next)).map((node) => node.item);
    const version = ++this.collectionsVersion;
    this.catalogSkipped = false;
    this.changed();
    const write = this.collectionWritesPending > 0 ? this.collectionWrites.then(run) : run();
    this.collectionWritesPending += 1;
    this.collectionWrites = write.catch(() => undefined).finally(() => (this.collectionWritesPending -= 1));
    try {
      await write;
    } catch (failure) {
      if (this.closed) throw failure;
      if (version === this.collectionsVersion && !this.catalogSkipped) {
        this.collections = before;
        this.collectionsVersion += 1;
        this.changed();
      } else {
        void this.refreshCatalog();
      }
      throw failure;
    }
    void this.refreshCatalog();
  }
}

function sameQueryFilters(a: ViewQuery, b: ViewQuery): boolean {
  return sameFilters(a.filters, b.filters);
}

function insertSorted(list: readonly Bookmark[], bookmark: Bookmark, order: (a: Bookmark, b: Bookmark) => number): Bookmark[] {
  const at = list.findIndex((b) => order(b, bookmark) > 0);
  return at < 0 ? [...list, bookmark] : [...list.slice(0, at), bookmark, ...list.slice(at)];
}
