// The post list of the Feeds page: its key (feed, applied search, unread only, since), paging
// by the opaque cursor, and the reloads that keep as many posts as were shown.
//
// Reloads are coalesced: a refresh of a thousand feeds or an import announces the feeds list
// and bookmark changes many times a second, and reloading every shown post for each of them
// would never end. One reload runs 250 ms after the last such signal.

import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { commands, listen } from "../api/api";
import type { Feed } from "./feedList";
import type { Post, PostPage } from "./feedTexts";

export const PAGE_SIZE = 50;
export const RELOAD_MAX = 500;
export const SEARCH_DELAY_MS = 250;
export const RELOAD_DELAY_MS = 250;
export const RETRY_MS = 2000;

export interface PostKey {
  feed: string | null;
  search: string;
  unreadOnly: boolean;
  since: string | null;
}

export interface PostQuery {
  feed_uid?: string;
  unread_only: boolean;
  keep?: number[];
  search?: string;
  since?: string;
  limit: number;
  after?: string;
}

export interface PostState {
  items: readonly Post[];
  more: boolean;
  loaded: boolean;
}

export type FetchPage = (query: PostQuery) => Promise<PostPage>;

export interface ChangeRecord {
  kind?: string;
  id?: number;
}

function sameKey(a: PostKey | null, b: PostKey | null): boolean {
  return a !== null && b !== null && a.feed === b.feed && a.search === b.search && a.unreadOnly === b.unreadOnly && a.since === b.since;
}

export function postQuery(key: PostKey, keep: readonly number[], limit: number, after: string | null): PostQuery {
  const query: PostQuery = { unread_only: key.unreadOnly, limit };
  if (key.feed !== null) query.feed_uid = key.feed;
  if (key.unreadOnly && keep.length > 0) query.keep = [...keep];
  const search = key.search.trim();
  if (search) query.search = search;
  if (key.since !== null) query.since = key.since;
  if (after !== null) query.after = after;
  return query;
}

export class PostLoader {
  private state: PostState = { items: [], more: false, loaded: false };
  private listeners = new Set<() => void>();
  private key: PostKey | null = null;
  // The key the shown items belong to.
  private shownKey: PostKey | null = null;
  private keep: readonly number[] = [];
  private cursor: string | null = null;
  private wanted = PAGE_SIZE;
  private generation = 0;
  private moreRunning = false;
  private reloadTimer: ReturnType<typeof setTimeout> | undefined;
  private retryTimer: ReturnType<typeof setTimeout> | undefined;
  private stopped = false;

  constructor(private readonly fetchPage: FetchPage) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): PostState => this.state;

  private set(next: PostState): void {
    this.state = next;
    for (const listener of [...this.listeners]) listener();
  }

  setKeep(keep: readonly number[]): void {
    this.keep = keep;
  }

  // A new key loads at once, from 50 posts.
  setKey(key: PostKey): void {
    if (sameKey(this.key, key)) return;
    this.key = key;
    this.wanted = PAGE_SIZE;
    clearTimeout(this.reloadTimer);
    this.reloadTimer = undefined;
    void this.load(false);
  }

  // The feeds list changed, or something a listed post shows: one reload after the last.
  signal(): void {
    if (this.key === null || this.stopped) return;
    clearTimeout(this.reloadTimer);
    this.reloadTimer = setTimeout(() => {
      this.reloadTimer = undefined;
      void this.load(false);
    }, RELOAD_DELAY_MS);
  }

  // Whether a bookmark change touches what the list shows: a change naming a listed post's
  // bookmark, or a new bookmark (a post may just have been saved as it).
  bookmarkChanged(changes: readonly ChangeRecord[]): void {
    const saved = new Set<number>();
    for (const post of this.state.items) if (post.bookmark_id !== null && post.bookmark_id !== undefined) saved.add(post.bookmark_id);
    const touches = changes.some((change) => change.kind === "created" || (change.id !== undefined && saved.has(change.id)));
    if (touches) this.signal();
  }

  private async load(retried: boolean): Promise<void> {
    const key = this.key;
    if (key === null || this.stopped) return;
    clearTimeout(this.retryTimer);
    const generation = ++this.generation;
    const wanted = this.wanted;
    const held: Post[] = [];
    const seen = new Set<number>();
    let cursor: string | null = null;
    try {
      for (;;) {
        const limit = Math.min(wanted - held.length, RELOAD_MAX);
        const page = await this.fetchPage(postQuery(key, this.keep, limit, cursor));
        if (generation !== this.generation) return;
        const items = page?.items ?? [];
        for (const post of items) {
          if (seen.has(post.id)) continue;
          seen.add(post.id);
          held.push(post);
        }
        cursor = page?.next ?? null;
        if (cursor === null || items.length === 0 || held.length >= wanted) break;
      }
    } catch {
      if (generation !== this.generation) return;
      if (!sameKey(this.shownKey, key)) {
        this.shownKey = key;
        this.cursor = null;
        this.set({ items: [], more: false, loaded: true });
      }
      if (!retried) this.retryTimer = setTimeout(() => void this.load(true), RETRY_MS);
      return;
    }
    this.shownKey = key;
    this.cursor = cursor;
    this.set({ items: held, more: cursor !== null, loaded: true });
  }

  // One page after the current cursor; answers whether any new post came.
  async loadMore(): Promise<boolean> {
    if (this.moreRunning || this.cursor === null || this.key === null) return false;
    const key = this.key;
    const cursor = this.cursor;
    const generation = this.generation;
    this.moreRunning = true;
    try {
      const page = await this.fetchPage(postQuery(key, this.keep, PAGE_SIZE, cursor));
      if (generation !== this.generation || this.cursor !== cursor || !sameKey(this.key, key)) return false;
      const seen = new Set(this.state.items.map((post) => post.id));
      const fresh = (page?.items ?? []).filter((post) => !seen.has(post.id));
      this.cursor = page?.next ?? null;
      const items = [...this.state.items, ...fresh];
      this.wanted = Math.max(PAGE_SIZE, items.length);
      this.set({ items, more: this.cursor !== null, loaded: true });
      return fresh.length > 0;
    } catch {
      return false;
    } finally {
      this.moreRunning = false;
    }
  }

  // The list's own copy of a post changed (read, saved), without a round trip.
  patch(id: number, change: Partial<Post>): void {
    const index = this.state.items.findIndex((post) => post.id === id);
    if (index < 0) return;
    const items = [...this.state.items];
    items[index] = { ...items[index]!, ...change };
    this.set({ ...this.state, items });
  }

  patchAll(change: (post: Post) => Post): void {
    this.set({ ...this.state, items: this.state.items.map(change) });
  }

  stop(): void {
    this.stopped = true;
    this.generation += 1;
    clearTimeout(this.reloadTimer);
    clearTimeout(this.retryTimer);
  }
}

// Local midnight of today, as the since of Today; moves on at the next midnight.
export function todayStart(now: Date = new Date()): string {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate()).toISOString();
}

function useTodayStart(active: boolean): string | null {
  const [since, setSince] = useState(() => todayStart());
  useEffect(() => {
    if (!active) return;
    let timer: ReturnType<typeof setTimeout>;
    const arm = () => {
      const now = new Date();
      const next = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1).getTime();
      timer = setTimeout(() => {
        setSince(todayStart());
        arm();
      }, Math.max(1000, next - now.getTime() + 500));
    };
    setSince(todayStart());
    arm();
    return () => clearTimeout(timer);
  }, [active]);
  return active ? since : null;
}

// The typed search, applied 250 ms after the last change; clearing applies at once.
export function useAppliedSearch(typed: string): string {
  const [applied, setApplied] = useState(typed);
  useEffect(() => {
    if (typed.trim() === "") {
      setApplied("");
      return;
    }
    const timer = setTimeout(() => setApplied(typed), SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [typed]);
  return applied;
}

export interface PostsHook extends PostState {
  loadMore: () => Promise<boolean>;
  loader: PostLoader;
}

export function usePosts(options: { feed: string | null; search: string; feeds: readonly Feed[] | null; unreadOnly: boolean; keep: readonly number[]; today: boolean; fetchPage?: FetchPage }): PostsHook {
  const fetchRef = useRef(options.fetchPage);
  const loader = useMemo(() => new PostLoader((query) => (fetchRef.current ?? ((q: PostQuery) => commands.listFeedItems(q) as Promise<PostPage>))(query)), []);
  useEffect(() => () => loader.stop(), [loader]);
  const since = useTodayStart(options.today);
  loader.setKeep(options.keep);
  useEffect(() => {
    loader.setKey({ feed: options.today ? null : options.feed, search: options.search, unreadOnly: options.unreadOnly, since });
  }, [loader, options.feed, options.search, options.unreadOnly, since, options.today]);
  // The first list is the one the key loads with; later ones reload.
  const firstFeeds = useRef(true);
  useEffect(() => {
    if (options.feeds === null) return;
    if (firstFeeds.current) {
      firstFeeds.current = false;
      return;
    }
    loader.signal();
  }, [loader, options.feeds]);
  useEffect(() => {
    const one = listen<ChangeRecord>("bookmark-changed", (change) => loader.bookmarkChanged(change ? [change] : []));
    const many = listen<ChangeRecord[] | { changes?: ChangeRecord[] }>("bookmarks-changed", (payload) =>
      loader.bookmarkChanged(Array.isArray(payload) ? payload : (payload?.changes ?? [])),
    );
    const whole = listen("library-invalidated", () => loader.signal());
    return () => {
      one();
      many();
      whole();
    };
  }, [loader]);
  const state = useSyncExternalStore(loader.subscribe, loader.getSnapshot, loader.getSnapshot);
  return { ...state, loadMore: () => loader.loadMore(), loader };
}
