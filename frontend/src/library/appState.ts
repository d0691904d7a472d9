// Where the person is in the window: mode, page, filters, look and order, the triage they
// came from, and the open dialog. One store, read with `useAppState`; the library data hook
// follows its query.

import { useSyncExternalStore } from "react";
import { readFeedsLast, readMode, readOpenLinks, readSort, readView, writePref, type FeedsLast } from "../prefs";
import type { Sort } from "../shared/view";
import { BASE_FILTERS, type Filters, type ViewQuery } from "./filters";

export type View = "grid" | "dense" | "list";
export type Mode = "bookmarks" | "feeds";
export type Page = "library" | "duplicates" | "feeds" | "links" | "settings";
export type OpenLinks = "browser" | "reader";
export type Surface =
  | "add"
  | "follow"
  | "import"
  | "importFeeds"
  | "importFile"
  | "restore"
  | "backup"
  | "background"
  | "connect"
  | "assistant"
  | "feedback"
  | "collection"
  | "selectionCollection"
  | "sync"
  | "update"
  | "signIn"
  | "deleteAccount";

export interface FeedPlace {
  feed: string | null;
  item: number | null;
  today: boolean;
}

export interface DroppedFile {
  name: string;
  content: string;
  surface: Surface;
}

export interface NavigationState {
  mode: Mode;
  page: Page;
  filters: Filters;
  view: View;
  sort: Sort;
  feedPlace: FeedPlace;
  openLinks: OpenLinks;
  // The filters to go back to when triage ends; null outside triage.
  triage: Filters | null;
  surface: Surface | null;
  droppedFile: DroppedFile | null;
  // Advances whenever the view should go back to its top (new filters).
  scrollReset: number;
}

interface BookmarksPlace {
  filters: Filters;
  page: Page;
}

type Listener = () => void;

function initialFeedPlace(): FeedPlace {
  const last: FeedsLast | undefined = readFeedsLast();
  return last ? { feed: last.feed, item: last.item, today: last.today } : { feed: null, item: null, today: false };
}

export class AppState {
  private state: NavigationState;
  private remembered: BookmarksPlace | null = null;
  private listeners = new Set<Listener>();

  constructor(initial: Partial<NavigationState> = {}) {
    const mode = initial.mode ?? readMode();
    this.state = {
      mode,
      page: mode === "feeds" ? "feeds" : "library",
      filters: BASE_FILTERS,
      view: readView(),
      sort: readSort(),
      feedPlace: initialFeedPlace(),
      openLinks: readOpenLinks(),
      triage: null,
      surface: null,
      droppedFile: null,
      scrollReset: 0,
      ...initial,
    };
  }

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): NavigationState => this.state;

  private set(next: Partial<NavigationState>): void {
    this.state = { ...this.state, ...next };
    for (const listener of [...this.listeners]) listener();
  }

  // The query the library view shows.
  query(): ViewQuery {
    return { filters: this.state.filters, sort: this.state.sort };
  }

  setView(view: View): void {
    writePref("view", view);
    this.set({ view });
  }

  setSort(sort: Sort): void {
    writePref("sort", sort);
    this.set({ sort, scrollReset: this.state.scrollReset + 1 });
  }

  setOpenLinks(openLinks: OpenLinks): void {
    writePref("openLinks", openLinks);
    this.set({ openLinks });
  }

  private rememberBookmarksPlace(): void {
    if (this.state.mode === "bookmarks") this.remembered = { filters: this.state.filters, page: this.state.page };
  }

  changeFilters(partial: Partial<Filters>): void {
    const filters = { ...this.state.filters, ...partial };
    const mode: Mode = filters.onlyFeed ? "feeds" : "bookmarks";
    if (mode === "feeds") this.rememberBookmarksPlace();
    if (mode !== this.state.mode) writePref("mode", mode);
    this.set({ filters, mode, page: "library", triage: null, scrollReset: this.state.scrollReset + 1 });
  }

  // The base filters plus the given ones; tag and site are always cleared.
  navigate(partial: Partial<Filters>): void {
    this.changeFilters({ ...BASE_FILTERS, ...partial, tag: null, domain: null });
  }

  openInbox(): void {
    this.navigate({ onlyInbox: true });
  }

  openTriage(inboxCount: number): void {
    if (inboxCount <= 0) return;
    const back = this.state.triage ?? this.state.filters;
    if (this.state.mode !== "bookmarks") writePref("mode", "bookmarks");
    this.set({
      mode: "bookmarks",
      page: "library",
      triage: back,
      filters: { ...BASE_FILTERS, onlyInbox: true },
      scrollReset: this.state.scrollReset + 1,
    });
  }

  finishTriage(): void {
    const back = this.state.triage;
    if (!back) return;
    this.set({ triage: null, filters: back, scrollReset: this.state.scrollReset + 1 });
  }

  private openPage(page: Page): void {
    if (this.state.mode !== "bookmarks") writePref("mode", "bookmarks");
    this.set({ mode: "bookmarks", page, triage: null });
  }

  openDuplicates(): void {
    this.openPage("duplicates");
  }

  openLinks(): void {
    this.openPage("links");
  }

  openSettings(): void {
    this.set({ page: "settings", triage: null });
  }

  openFeeds(feed: string | null, options: { today?: boolean } = {}): void {
    this.rememberBookmarksPlace();
    const today = options.today ?? false;
    const place = this.state.feedPlace;
    const feedPlace = place.feed === feed && place.today === today ? place : { feed, item: null, today };
    writePref("mode", "feeds");
    writePref("feeds.last", JSON.stringify(feedPlace));
    this.set({ mode: "feeds", page: "feeds", feedPlace, triage: null });
  }

  // The open post of the Feeds page, kept with the feed place.
  selectFeedItem(item: number | null): void {
    const place = this.state.feedPlace;
    if (place.item === item) return;
    const feedPlace = { ...place, item };
    writePref("feeds.last", JSON.stringify(feedPlace));
    this.set({ feedPlace });
  }

  switchMode(mode: Mode): void {
    const shownPage: Page = mode === "feeds" ? "feeds" : "library";
    if (mode === this.state.mode && (mode === "feeds" ? this.state.page === "feeds" : this.state.page !== "feeds")) return;
    if (mode === "feeds") {
      this.openFeeds(this.state.feedPlace.feed, { today: this.state.feedPlace.today });
      return;
    }
    const back = this.remembered;
    const filters = back && !back.filters.onlyFeed ? back.filters : BASE_FILTERS;
    const page = back && back.page !== "feeds" && back.page !== "settings" ? back.page : shownPage;
    writePref("mode", "bookmarks");
    this.set({ mode: "bookmarks", page, filters, triage: null, scrollReset: this.state.scrollReset + 1 });
  }

  setSurface(surface: Surface | null, droppedFile: DroppedFile | null = null): void {
    this.set({ surface, droppedFile: surface === null ? null : droppedFile });
  }
}

export function useAppState(store: AppState): NavigationState {
  return useSyncExternalStore(store.subscribe, store.getSnapshot, store.getSnapshot);
}

// The section heading's words: the first of these that the filters name.
export type Section = "trash" | "inbox" | "favorites" | "reading" | "offline" | "feed" | "collection" | "all";

export function sectionOf(filters: Filters): Section {
  if (filters.onlyTrash) return "trash";
  if (filters.onlyInbox) return "inbox";
  if (filters.onlyFavorites) return "favorites";
  if (filters.onlyReading) return "reading";
  if (filters.onlyOffline) return "offline";
  if (filters.onlyFeed) return "feed";
  if (filters.collectionId !== null) return "collection";
  return "all";
}
