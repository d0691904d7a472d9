// Records the library views receive from the native side, as its JSON writers spell them.

import type { OrderedBookmark } from "../shared/view";

export type { Collection } from "../shared/tree";
export type { Sort } from "../shared/view";

export interface Bookmark extends OrderedBookmark {
  id: number;
  url: string;
  title: string;
  description: string | null;
  image_url: string | null;
  favicon_url: string | null;
  site_name: string | null;
  domain: string;
  notes: string | null;
  is_favorite: boolean;
  collection_id: number | null;
  created_at: string;
  updated_at: string;
  tags: string[];
  revision: number;
  triaged_at: string | null;
  deleted_at: string | null;
  source: string | null;
  source_name?: string;
  title_key?: string | null;
  site_key?: string | null;
  reading_at: string | null;
  reading_progress: number;
  read_at: string | null;
  offline_at: string | null;
}

export interface PageCursor {
  at: string;
  id: number;
  key?: string | null;
}

export interface BookmarkPage {
  items: Bookmark[];
  total: number | null;
  next: PageCursor | null;
  since_counts: number[] | null;
}

export type ChangeKind = "created" | "updated" | "deleted";

// The payload of `bookmark-changed`; `bookmarks-changed` carries a list of them.
export interface BookmarkChange {
  kind: ChangeKind;
  id: number;
  revision: number;
  bookmark: Bookmark | null;
}

export interface TagCount {
  name: string;
  count: number;
}

export interface DomainCount {
  domain: string;
  count: number;
}

export interface LibraryCounts {
  total: number;
  favorites: number;
  inbox: number;
  inbox_newest: string | null;
  inbox_imported: number;
  feed: number;
  trash: number;
  duplicates: number;
  links: number;
  reading: number;
  reading_unread: number;
  offline: number;
}

export const EMPTY_COUNTS: LibraryCounts = Object.freeze({
  total: 0,
  favorites: 0,
  inbox: 0,
  inbox_newest: null,
  inbox_imported: 0,
  feed: 0,
  trash: 0,
  duplicates: 0,
  links: 0,
  reading: 0,
  reading_unread: 0,
  offline: 0,
});
