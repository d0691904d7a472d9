// The small texts that describe the feeds and their posts: the status line over the post list,
// a post's age, the day headings between posts and a post's date in its byline.

import { shownLanguage, translate } from "../i18n/i18n";
import { feedProblemText, type Feed } from "./feedList";

export interface Post {
  id: number;
  feed_uid: string;
  title: string | null;
  excerpt: string | null;
  author: string | null;
  url?: string | null;
  thumbnail_url: string | null;
  published_at: string | null;
  fetched_at: string | null;
  read: boolean;
  bookmark_id: number | null;
}

export interface PostPage {
  items: Post[];
  next: string | null;
}

function valid(at: string | null | undefined): Date | undefined {
  if (!at) return undefined;
  const date = new Date(at);
  return Number.isNaN(date.getTime()) ? undefined : date;
}

// The post's own time, else the time it was fetched.
export function postTime(post: Pick<Post, "published_at" | "fetched_at">): Date | undefined {
  return valid(post.published_at) ?? valid(post.fetched_at);
}

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

// The feeds the line speaks of: the open one, else all of them.
export function shownFeeds(feeds: readonly Feed[] | null, open: string | null): Feed[] {
  const all = feeds ?? [];
  return open === null ? [...all] : all.filter((feed) => feed.uid === open);
}

// Under a minute the word for now, then whole minutes, hours and days back from now.
export function updatedWhen(at: Date, now: Date = new Date(), locale: string = shownLanguage()): string {
  const format = new Intl.RelativeTimeFormat(locale, { style: "short", numeric: "auto" });
  const past = Math.max(0, now.getTime() - at.getTime());
  if (past < MINUTE) return format.format(0, "second");
  if (past < HOUR) return format.format(-Math.floor(past / MINUTE), "minute");
  if (past < DAY) return format.format(-Math.floor(past / HOUR), "hour");
  return format.format(-Math.floor(past / DAY), "day");
}

export interface StatusLine {
  text: string;
  warning: boolean;
}

export function statusLine(
  facts: { feeds: readonly Feed[] | null; open: string | null; refreshing: boolean; today: boolean; todayUnread: number },
  now: Date = new Date(),
  locale: string = shownLanguage(),
): StatusLine {
  const shown = shownFeeds(facts.feeds, facts.today ? null : facts.open);
  const openFeed = facts.open !== null && !facts.today ? shown[0] : undefined;
  const problem = openFeed ? feedProblemText(openFeed, locale) : undefined;
  const offline = shown.some((feed) => feed.health?.state === "offline");
  const warning = problem !== undefined || offline;
  if (facts.refreshing) return { text: translate("feeds.checking"), warning };
  if (problem !== undefined) return { text: problem, warning };
  const allOffline = shown.length > 0 && shown.every((feed) => feed.health?.state === "offline");
  const unread = facts.today ? facts.todayUnread : shown.reduce((sum, feed) => sum + (feed.unread ?? 0), 0);
  let text = allOffline ? translate("feeds.offline") : translate("feeds.newCount", { count: unread });
  let latest: Date | undefined;
  for (const feed of shown) {
    const at = valid(feed.fetched_at);
    if (at && (!latest || at > latest)) latest = at;
  }
  if (latest) text += ` · ${translate("feeds.updated", { when: updatedWhen(latest, now, locale) })}`;
  return { text, warning };
}

const shortDates = new Map<string, Intl.DateTimeFormat>();
function dayMonth(locale: string, year: boolean): Intl.DateTimeFormat {
  const key = `${locale}|${year}`;
  let format = shortDates.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, year ? { day: "numeric", month: "short", year: "numeric" } : { day: "numeric", month: "short" });
    shortDates.set(key, format);
  }
  return format;
}

// Minutes, hours or days in the language's narrow units with every space taken out ("5m"),
// then day and short month after a week.
export function postAge(post: Pick<Post, "published_at" | "fetched_at">, now: Date = new Date(), locale: string = shownLanguage()): string {
  const at = postTime(post);
  if (!at) return "";
  const past = Math.max(0, now.getTime() - at.getTime());
  const unit = (value: number, name: "minute" | "hour" | "day") => new Intl.NumberFormat(locale, { style: "unit", unit: name, unitDisplay: "narrow" }).format(value).replace(/\s/g, "");
  if (past < HOUR) return unit(Math.max(1, Math.floor(past / MINUTE)), "minute");
  if (past < DAY) return unit(Math.floor(past / HOUR), "hour");
  if (past < 7 * DAY) return unit(Math.floor(past / DAY), "day");
  return dayMonth(locale, false).format(at);
}

function midnight(date: Date): number {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
}

// "today", "yesterday", or the local calendar date of an older post.
export function dayKey(post: Pick<Post, "published_at" | "fetched_at">, now: Date = new Date()): string {
  const at = postTime(post);
  if (!at) return "none";
  const day = midnight(at);
  const today = midnight(now);
  if (day >= today) return "today";
  if (day >= midnight(new Date(today - DAY / 2))) return "yesterday";
  return `${at.getFullYear()}-${String(at.getMonth() + 1).padStart(2, "0")}-${String(at.getDate()).padStart(2, "0")}`;
}

export function dayHeading(key: string, now: Date = new Date(), locale: string = shownLanguage()): string {
  if (key === "today") return translate("groups.today");
  if (key === "yesterday") return translate("groups.yesterday");
  const [year, month, day] = key.split("-").map(Number);
  if (!year || !month || !day) return "";
  const date = new Date(year, month - 1, day);
  const options: Intl.DateTimeFormatOptions = { weekday: "long", day: "numeric", month: "long" };
  if (year !== now.getFullYear()) options.year = "numeric";
  return new Intl.DateTimeFormat(locale, options).format(date);
}

export type Entry = { kind: "heading"; key: string; day: string } | { kind: "post"; key: string; post: Post; index: number };

// A heading whenever a post's day differs from the one before.
export function listEntries(posts: readonly Post[], now: Date = new Date()): Entry[] {
  const entries: Entry[] = [];
  let last: string | undefined;
  posts.forEach((post, index) => {
    const day = dayKey(post, now);
    if (day !== last) {
      entries.push({ kind: "heading", key: `h:${day}:${index}`, day });
      last = day;
    }
    entries.push({ kind: "post", key: `p:${post.id}`, post, index });
  });
  return entries;
}

// "Today at 9:05", "Yesterday at 21:40", "3 Mar at 8:00" (with the year when not this year).
export function postDate(post: Pick<Post, "published_at" | "fetched_at">, now: Date = new Date(), locale: string = shownLanguage()): string | undefined {
  const at = postTime(post);
  if (!at) return undefined;
  const time = new Intl.DateTimeFormat(locale, { hour: "numeric", minute: "2-digit" }).format(at);
  const key = dayKey(post, now);
  if (key === "today") return translate("feeds.todayAt", { time });
  if (key === "yesterday") return translate("feeds.yesterdayAt", { time });
  return translate("feeds.dateAt", { date: dayMonth(locale, at.getFullYear() !== now.getFullYear()).format(at), time });
}

// Words / 230, rounded, at least one minute.
export function readingMinutes(words: number): number {
  return Math.max(1, Math.round(words / 230));
}

// Whether the article's text already begins with the excerpt: the first 60 letters and digits,
// lower-cased, a closing "..." or "…" of the excerpt left out.
export function startsWithExcerpt(articleText: string, excerpt: string): boolean {
  const letters = (text: string) => (text.toLowerCase().match(/[\p{L}\p{N}]/gu) ?? []).join("").slice(0, 60);
  const head = letters(excerpt.trim().replace(/(\.\.\.|…)$/u, ""));
  if (head.length === 0) return true;
  return letters(articleText).startsWith(head);
}
