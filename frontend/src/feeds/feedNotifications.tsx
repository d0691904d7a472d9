// The bell's entries about feeds: new posts of the feeds that notify, and feeds that have not
// answered for a week.

import { Rss, TriangleAlert } from "lucide-react";
import { translate } from "../i18n/i18n";
import type { NotificationItem } from "../sidebar/notifications";
import { FeedIcon } from "./FeedIcon";
import { feedDisplayName, type Feed } from "./feedList";

export const FAILING_NOTICE_MS = 7 * 24 * 3600 * 1000;

export interface FeedNotificationDeps {
  openFeeds: (uid: string | null) => void;
  unfollow: (feed: Feed) => void;
}

function time(at: string | null | undefined): number {
  if (!at) return Number.NaN;
  return new Date(at).getTime();
}

export function newPostsText(names: readonly string[]): string {
  if (names.length === 1) return translate("notifications.feedsFromOne", { a: names[0] });
  if (names.length === 2) return translate("notifications.feedsFromTwo", { a: names[0], b: names[1] });
  return translate("notifications.feedsFromMore", { a: names[0], b: names[1], count: names.length - 2 });
}

export function feedNotificationItems(feeds: readonly Feed[] | null, deps: FeedNotificationDeps, now: Date = new Date()): NotificationItem[] {
  const items: NotificationItem[] = [];
  const notifying = (feeds ?? [])
    .filter((feed) => feed.destination === "notify" && feed.unread > 0 && Number.isFinite(time(feed.newest_at)))
    .sort((a, b) => time(b.newest_at) - time(a.newest_at) || b.unread - a.unread);
  const first = notifying[0];
  if (first) {
    const count = notifying.reduce((sum, feed) => sum + feed.unread, 0);
    items.push({
      key: `feeds:${first.newest_at}`,
      kind: "feeds",
      icon: <Rss size={16} aria-hidden />,
      title: translate("notifications.feedsTitle", { count }),
      text: newPostsText(notifying.map(feedDisplayName)),
      at: first.newest_at,
      thumbs: notifying.slice(0, 3).map((feed) => <FeedIcon key={feed.uid} feed={feed} size={24} />),
      action: { label: translate("notifications.feedsRead"), run: () => deps.openFeeds(notifying.length === 1 ? first.uid : null) },
    });
  }
  for (const feed of feeds ?? []) {
    const health = feed.health;
    if (health?.state !== "failing") continue;
    const since = time(health.since);
    if (!Number.isFinite(since) || now.getTime() - since < FAILING_NOTICE_MS) continue;
    items.push({
      key: `feed-failing:${feed.uid}:${health.since}`,
      kind: "problem",
      icon: <TriangleAlert size={16} aria-hidden />,
      title: translate("notifications.feedsFailing", { name: feedDisplayName(feed) }),
      text: translate("notifications.feedsFailingText"),
      action: { label: translate("notifications.feedsShow"), run: () => deps.openFeeds(feed.uid) },
      secondary: { label: translate("notifications.feedsUnfollow"), run: () => deps.unfollow(feed) },
      help: "feedsDontUpdate",
    });
  }
  return items;
}
