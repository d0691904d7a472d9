// The followed feeds as every part of the window sees them: asked for once, then replaced by
// each list the native side announces, and the small texts that name a feed or its trouble.

import { useSyncExternalStore } from "react";
import { commands, listen } from "../api/api";
import { currentLanguage, translate } from "../i18n/i18n";

export type FeedDestination = "feeds" | "inbox" | "notify";

export interface FeedHealth {
  state: "ok" | "offline" | "failing" | "gone" | "moved";
  since?: string;
  reason?: string;
  to?: string;
}

export interface Feed {
  uid: string;
  url: string;
  title: string | null;
  feed_title: string | null;
  site_url: string | null;
  icon_url: string | null;
  destination: FeedDestination;
  unread: number;
  total: number;
  fetched_at: string | null;
  newest_at: string | null;
  health: FeedHealth;
}

export interface FeedListState {
  // null until the first answer.
  feeds: readonly Feed[] | null;
  refreshing: boolean;
}

type Listener = () => void;

export class FeedList {
  private state: FeedListState = { feeds: null, refreshing: false };
  private listeners = new Set<Listener>();
  private started = false;
  private stops: (() => void)[] = [];

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    this.start();
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): FeedListState => this.state;

  // An announced list wins over an answer still on its way.
  private start(): void {
    if (this.started) return;
    this.started = true;
    let announced = false;
    this.stops.push(
      listen<{ feeds?: Feed[] }>("feeds-changed", (payload) => {
        if (!Array.isArray(payload?.feeds)) return;
        announced = true;
        this.set({ feeds: payload.feeds });
      }),
      listen<{ running?: boolean }>("feeds-refresh", (payload) => this.set({ refreshing: payload?.running === true })),
    );
    (commands.listFeeds() as Promise<Feed[] | { feeds?: Feed[] }>).then(
      (answer) => {
        if (announced) return;
        this.set({ feeds: Array.isArray(answer) ? answer : (answer?.feeds ?? []) });
      },
      () => {
        if (!announced) this.set({ feeds: [] });
      },
    );
  }

  private set(change: Partial<FeedListState>): void {
    this.state = { ...this.state, ...change };
    for (const listener of [...this.listeners]) listener();
  }

  stop(): void {
    for (const stop of this.stops.splice(0)) stop();
    this.started = false;
  }
}

const shared = new FeedList();

export function useFeedList(list: FeedList = shared): FeedListState {
  return useSyncExternalStore(list.subscribe, list.getSnapshot, list.getSnapshot);
}

export function unreadTotal(feeds: readonly Feed[] | null): number {
  return (feeds ?? []).reduce((sum, feed) => sum + (feed.unread ?? 0), 0);
}

// The person's name for it, the feed's own, the host without "www.", else the address.
export function feedDisplayName(feed: Pick<Feed, "title" | "feed_title" | "url">): string {
  if (feed.title) return feed.title;
  if (feed.feed_title) return feed.feed_title;
  try {
    const host = new URL(feed.url).hostname;
    if (host) return host.replace(/^www\./, "");
  } catch {
    // The address as it stands.
  }
  return feed.url;
}

export function feedProblemText(feed: Pick<Feed, "health">, locale: string = currentLanguage()): string | undefined {
  const health = feed.health;
  switch (health?.state) {
    case "failing": {
      if (health.reason === "blocked") return translate("feeds.blocked");
      const since = health.since ? new Date(health.since) : undefined;
      const date = since && !Number.isNaN(since.getTime()) ? new Intl.DateTimeFormat(locale, { day: "numeric", month: "short" }).format(since) : "";
      return translate("feeds.notUpdating", { date });
    }
    case "gone":
      return translate("feeds.gone");
    case "moved":
      return translate("feeds.moved");
    default:
      return undefined;
  }
}
