// What the add-link dialog offers to follow, from the page lookup and the feed lookups of its
// candidates, and how it words a feed's liveliness.

import { translate } from "../i18n/i18n";

export interface FeedCandidate {
  url: string;
  title?: string | null;
  kind?: string;
}

export interface PageLookup {
  url?: string;
  metadata?: { title?: string | null; description?: string | null; image_url?: string | null; favicon_url?: string | null; site_name?: string | null; domain?: string | null } | null;
  feeds?: FeedCandidate[] | null;
  is_feed?: boolean;
  subscribed_uid?: string | null;
}

export interface FeedPreview {
  title?: string | null;
  site_url?: string | null;
  icon_url?: string | null;
  posts_per_day?: number | null;
  last_post_at?: string | null;
}

export type FeedCheck = { status: "ready"; preview: FeedPreview } | { status: "unreadable" };

export type FeedStatus = "off" | "looking" | "ready" | "unreadable";

export type FeedOffer =
  | { kind: "none" }
  | { kind: "followed"; uid: string; site: string }
  | { kind: "feed"; title: string; candidate: FeedCandidate; status: FeedStatus; preview?: FeedPreview }
  | { kind: "offer"; site: string; candidate: FeedCandidate; candidates: FeedCandidate[]; status: FeedStatus; preview?: FeedPreview };

export type FollowMode = "follow" | "saveFollow" | "save";

function domainOf(address: string): string {
  try {
    return new URL(address).hostname.replace(/^www\./, "");
  } catch {
    return address;
  }
}

export function feedOffer({
  address,
  answer,
  followOn,
  candidateIndex,
  followedHere,
  checks,
}: {
  address: string;
  // null: the page lookup failed, which counts as no feed.
  answer: PageLookup | null;
  followOn: boolean;
  candidateIndex: number;
  // The uid of a feed followed from this dialog for this address.
  followedHere: string | null;
  checks: ReadonlyMap<string, FeedCheck>;
}): FeedOffer {
  if (!answer) return { kind: "none" };
  const meta = answer.metadata ?? null;
  const domain = meta?.domain || domainOf(answer.url || address);
  const site = meta?.site_name || domain;
  const candidates = (answer.feeds ?? []).filter((feed) => typeof feed?.url === "string" && feed.url !== "");
  const followed = followedHere ?? answer.subscribed_uid ?? null;
  const checked = (candidate: FeedCandidate, on: boolean): { status: FeedStatus; preview?: FeedPreview } => {
    if (!on) return { status: "off" };
    const check = checks.get(candidate.url);
    if (!check) return { status: "looking" };
    return check.status === "ready" ? { status: "ready", preview: check.preview } : { status: "unreadable" };
  };
  if (answer.is_feed) {
    if (followed) return { kind: "followed", uid: followed, site };
    const candidate = candidates[0] ?? { url: answer.url || address };
    const state = checked(candidate, true);
    const title = state.preview?.title || candidate.title || meta?.title || domain;
    return { kind: "feed", title, candidate, ...state };
  }
  if (candidates.length > 0) {
    if (followed) return { kind: "followed", uid: followed, site };
    const index = candidateIndex >= 0 && candidateIndex < candidates.length ? candidateIndex : 0;
    const candidate = candidates[index]!;
    return { kind: "offer", site, candidate, candidates, ...checked(candidate, followOn) };
  }
  return { kind: "none" };
}

// follow: the follow form, or a page that is a feed that can be read; saveFollow: a page with
// a feed offer, following on and the feed not unreadable.
export function followMode(followForm: boolean, offer: FeedOffer): FollowMode {
  if (followForm) return "follow";
  if (offer.kind === "feed" && offer.status !== "unreadable") return "follow";
  if (offer.kind === "offer" && offer.status !== "off" && offer.status !== "unreadable") return "saveFollow";
  return "save";
}

// Whole days, hours or minutes back from now, in the language's own words.
function relativeWhen(at: string, now: Date, locale: string): string | undefined {
  const time = Date.parse(at);
  if (!Number.isFinite(time)) return undefined;
  const seconds = Math.max(0, (now.getTime() - time) / 1000);
  const format = new Intl.RelativeTimeFormat(locale, { numeric: "auto" });
  if (seconds < 60) return format.format(0, "second");
  if (seconds < 3600) return format.format(-Math.floor(seconds / 60), "minute");
  if (seconds < 86400) return format.format(-Math.floor(seconds / 3600), "hour");
  return format.format(-Math.floor(seconds / 86400), "day");
}

// "About 3 new posts a day · last one 2 hours ago"; nothing when the feed tells neither.
export function feedFrequencyText(preview: FeedPreview | undefined, now: Date, locale: string): string | undefined {
  if (!preview) return undefined;
  const parts: string[] = [];
  const perDay = typeof preview.posts_per_day === "number" && Number.isFinite(preview.posts_per_day) ? preview.posts_per_day : 0;
  if (perDay >= 1) parts.push(translate("add.feedPerDay", { count: Math.round(perDay) }));
  else if (Math.round(perDay * 7) >= 1) parts.push(translate("add.feedPerWeek", { count: Math.round(perDay * 7) }));
  const when = preview.last_post_at ? relativeWhen(preview.last_post_at, now, locale) : undefined;
  if (when) parts.push(translate("add.feedLast", { when }));
  return parts.length > 0 ? parts.join(" · ") : undefined;
}
