// What the library view is asked to show, and whether one bookmark belongs to it, worked out
// on the page wherever that can be done without asking the native side.

import type { BookmarkFilters } from "../api/query";
import { buildTree, findNode, subtreeIds, type Collection } from "../shared/tree";
import { compareBookmarks, sortCollator, type Sort } from "../shared/view";
import type { Bookmark } from "./types";

export interface Filters {
  search: string;
  tag: string | null;
  domain: string | null;
  collectionId: number | null;
  onlyCollection: boolean;
  onlyFavorites: boolean;
  onlyInbox: boolean;
  onlyTrash: boolean;
  onlyReading: boolean;
  read: boolean | null;
  onlyOffline: boolean;
  onlyFeed: boolean;
}

export const BASE_FILTERS: Filters = Object.freeze({
  search: "",
  tag: null,
  domain: null,
  collectionId: null,
  onlyCollection: false,
  onlyFavorites: false,
  onlyInbox: false,
  onlyTrash: false,
  onlyReading: false,
  read: null,
  onlyOffline: false,
  onlyFeed: false,
});

// The query the view shows: the filters and the order the person chose.
export interface ViewQuery {
  filters: Filters;
  sort: Sort;
}

export function queryFilters(filters: Filters): BookmarkFilters {
  return {
    search: filters.search,
    collectionId: filters.collectionId,
    onlyCollection: filters.onlyCollection,
    tag: filters.tag,
    domain: filters.domain,
    favorites: filters.onlyFavorites,
    inbox: filters.onlyInbox,
    trash: filters.onlyTrash,
    reading: filters.onlyReading,
    offline: filters.onlyOffline,
    feed: filters.onlyFeed,
    read: filters.read,
  };
}

export function hasSearch(filters: Filters): boolean {
  return filters.search.trim() !== "";
}

export function isNarrowed(filters: Filters): boolean {
  return hasSearch(filters) || filters.tag !== null || filters.domain !== null;
}

// The Trash and Reading keep their own order whatever the person chose.
export function effectiveSort(query: ViewQuery): Sort {
  return query.filters.onlyTrash || query.filters.onlyReading ? "newest" : query.sort;
}

export function inReadingOrder(filters: Filters): boolean {
  return filters.onlyReading && !filters.onlyTrash;
}

// Date headings belong to the time orders, and always to the Trash; never to Reading.
export function isGrouped(query: ViewQuery): boolean {
  if (inReadingOrder(query.filters)) return false;
  return query.filters.onlyTrash || query.sort === "newest" || query.sort === "oldest";
}

export function sameFilters(a: Filters, b: Filters): boolean {
  return (Object.keys(BASE_FILTERS) as (keyof Filters)[]).every((key) => a[key] === b[key]);
}

export function onlySearchDiffers(a: ViewQuery, b: ViewQuery): boolean {
  if (a.sort !== b.sort || a.filters.search === b.filters.search) return false;
  return sameFilters({ ...a.filters, search: b.filters.search }, b.filters);
}

export type Belonging = "yes" | "no" | "ask";

// "ask" when only the native side can tell: a search, or a collection the page does not know
// yet that may lie under the open one.
export function belongs(bookmark: Bookmark, filters: Filters, collections: readonly Collection[]): Belonging {
  if (filters.onlyTrash) {
    if (bookmark.deleted_at === null) return "no";
  } else {
    if (bookmark.deleted_at !== null) return "no";
    if (filters.onlyReading && bookmark.reading_at === null) return "no";
  }
  if (filters.onlyFavorites && !bookmark.is_favorite) return "no";
  if (filters.onlyInbox && bookmark.triaged_at !== null) return "no";
  if (filters.read === true && bookmark.read_at === null) return "no";
  if (filters.read === false && bookmark.read_at !== null) return "no";
  if (filters.onlyFeed && bookmark.source !== "feed") return "no";
  if (filters.onlyOffline && !bookmark.offline_at) return "no";
  if (filters.domain !== null && bookmark.domain !== filters.domain) return "no";
  if (filters.tag !== null && !bookmark.tags.includes(filters.tag)) return "no";
  let unsure = false;
  if (filters.collectionId !== null) {
    if (filters.onlyCollection) {
      if (bookmark.collection_id !== filters.collectionId) return "no";
    } else if (bookmark.collection_id !== filters.collectionId) {
      if (bookmark.collection_id === null) return "no";
      const known = collections.some((c) => c.id === bookmark.collection_id);
      if (known) {
        const node = findNode(buildTree(collections), filters.collectionId);
        if (!node || !subtreeIds(node).includes(bookmark.collection_id)) return "no";
      } else {
        unsure = true;
      }
    }
  }
  return unsure || hasSearch(filters) ? "ask" : "yes";
}

// The time a bookmark is grouped by: when it was deleted in the Trash, else when it was made.
export function bookmarkTime(bookmark: Pick<Bookmark, "deleted_at" | "created_at">): string {
  return bookmark.deleted_at ?? bookmark.created_at;
}

export type DateGroup = "today" | "yesterday" | "week" | "earlier";
export const DATE_GROUPS: readonly DateGroup[] = ["today", "yesterday", "week", "earlier"];

// Local midnight of today, of yesterday and of six days ago, as UTC time stamps.
export function dateStarts(now: Date = new Date()): string[] {
  const day = (back: number) => new Date(now.getFullYear(), now.getMonth(), now.getDate() - back).toISOString();
  return [day(0), day(1), day(6)];
}

export function dateGroupOf(time: string, starts: readonly string[]): DateGroup {
  for (let i = 0; i < starts.length && i < 3; i++) if (time >= starts[i]!) return DATE_GROUPS[i]!;
  return "earlier";
}

export function groupSizes(total: number, since: readonly number[]): Record<DateGroup, number> {
  const [a = 0, b = 0, c = 0] = since;
  return { today: a, yesterday: b - a, week: c - b, earlier: total - c };
}

export function orderOf(query: ViewQuery, collator: Intl.Collator = sortCollator()) {
  const sort = effectiveSort(query);
  const reading = inReadingOrder(query.filters);
  return (a: Bookmark, b: Bookmark) => compareBookmarks(a, b, sort, reading, collator);
}
