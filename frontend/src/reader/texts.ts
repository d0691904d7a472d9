// The reader's words for failures, dates and the meta line.

import { shownLanguage, translate } from "../i18n/i18n";
import { minutesForWords, readingMinutes, type Failure, type ReaderArticle } from "./pipeline";

const FAILURE_KEYS: Record<string, string> = {
  refused: "reader.failure.refused",
  timeout: "reader.failure.timeout",
  network: "reader.failure.network",
  status: "reader.failure.status",
  not_html: "reader.failure.notHtml",
  links: "reader.failure.links",
  empty: "reader.failure.empty",
  too_short: "reader.failure.empty",
  off_topic: "reader.failure.empty",
};

export function failureText(failure: Failure | null | undefined): string {
  const key = (failure && FAILURE_KEYS[failure.reason]) ?? "reader.failure.network";
  return translate(key, failure && failure.reason === "status" ? { status: failure.status } : undefined);
}

// Day and short month, with the year only when it is not this year.
export function shortDate(time: string | null | undefined, now: Date = new Date()): string {
  if (!time) return "";
  const date = new Date(time);
  if (Number.isNaN(date.getTime())) return "";
  const options: Intl.DateTimeFormatOptions = { day: "numeric", month: "short" };
  if (date.getFullYear() !== now.getFullYear()) options.year = "numeric";
  return new Intl.DateTimeFormat(shownLanguage(), options).format(date);
}

export interface MetaFacts {
  article: ReaderArticle;
  domain?: string | null;
  // The copy's time when an offline copy is shown and the bookmark has one.
  offlineAt: string | null;
  saved?: string | null;
}

export function metaLine({ article, domain, offlineAt, saved }: MetaFacts, now: Date = new Date()): string {
  const parts: string[] = [];
  const site = article.site || domain;
  if (site) parts.push(site);
  const minutes = readingMinutes(article.url) ?? minutesForWords(article.words);
  parts.push(translate("reader.minutes", { count: minutes }));
  if (offlineAt) parts.push(translate("reader.offlineCopy"));
  const date = shortDate(offlineAt ?? saved, now);
  if (date) parts.push(translate("reader.saved", { date }));
  return parts.join(" · ");
}
