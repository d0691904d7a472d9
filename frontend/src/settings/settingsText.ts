// The settings page's words worked out from its records: which groups are open, sizes,
// times, the feeds interval and the update row's line.

import { currentLanguage, translate } from "../i18n/i18n";
import { readPref, writePref } from "../prefs";
import { downloadPercent, type UpdateStatus } from "../shared/view";

// General is always open and has no toggle; the others fold.
export const FOLDING_GROUPS = ["connections", "reading", "feeds", "backups", "storage", "support"] as const;
export type GroupName = (typeof FOLDING_GROUPS)[number];

export const GROUPS_PREF = "settingsGroups";

// The stored open groups: names joined by commas, unknown names left out.
export function parseOpenGroups(text: string | undefined): Set<GroupName> {
  const open = new Set<GroupName>();
  if (!text) return open;
  for (const part of text.split(",")) {
    const name = part.trim();
    if ((FOLDING_GROUPS as readonly string[]).includes(name)) open.add(name as GroupName);
  }
  return open;
}

export function readOpenGroups(): Set<GroupName> {
  return parseOpenGroups(readPref(GROUPS_PREF));
}

export function writeOpenGroups(open: ReadonlySet<GroupName>): void {
  writePref(GROUPS_PREF, FOLDING_GROUPS.filter((name) => open.has(name)).join(","));
}

// Connections opens by itself while capture needs the person.
export function captureNeedsLook(state: string | undefined): boolean {
  return state === "lost" || state === "incompatible" || state === "failing";
}

// Megabytes with at most one decimal, in the interface language.
export function settingsMegabytes(bytes: number, locale: string = currentLanguage()): string {
  return new Intl.NumberFormat(locale, { style: "unit", unit: "megabyte", maximumFractionDigits: 1 }).format(Math.max(0, bytes) / 1_000_000);
}

export interface TimeWords {
  today: boolean;
  time: string;
  date: string;
}

// "today" is today's calendar date; times are two-digit hours and minutes, dates the day and
// the full month name.
// Making a formatter costs far more than using one, and long lists format thousands of times.
const formatters = new Map<string, Intl.DateTimeFormat>();
export function dateFormat(locale: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = `${locale}|${JSON.stringify(options)}`;
  let format = formatters.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, options);
    formatters.set(key, format);
  }
  return format;
}

export function timeWords(at: string | number | Date, now: Date = new Date(), locale: string = currentLanguage()): TimeWords | null {
  const date = at instanceof Date ? at : new Date(at);
  if (Number.isNaN(date.getTime())) return null;
  const today = date.getFullYear() === now.getFullYear() && date.getMonth() === now.getMonth() && date.getDate() === now.getDate();
  return {
    today,
    time: dateFormat(locale, { hour: "2-digit", minute: "2-digit" }).format(date),
    date: dateFormat(locale, { day: "numeric", month: "long" }).format(date),
  };
}

// A "today at"/"on" pair of keys filled with the time words, or the fallback when the time is
// missing or unreadable.
export function whenText(at: string | null | undefined, todayKey: string, onKey: string, values: Record<string, unknown> = {}, now: Date = new Date()): string | null {
  if (!at) return null;
  const words = timeWords(at, now);
  if (!words) return null;
  return translate(words.today ? todayKey : onKey, { ...values, time: words.time, date: words.date });
}

export const FEED_INTERVALS = [30, 60, 180, 720, 0] as const;

// 30 minutes, 1, 3 and 12 hours in the language's short unit style; 0 is "Manually".
export function intervalLabel(minutes: number, locale: string = currentLanguage()): string {
  if (minutes <= 0) return translate("feeds.settings.manually");
  const unit = minutes < 60 ? "minute" : "hour";
  const value = minutes < 60 ? minutes : minutes / 60;
  return new Intl.NumberFormat(locale, { style: "unit", unit, unitDisplay: "short", maximumFractionDigits: 1 }).format(value);
}

export function feedsSummary(minutes: number | undefined): string {
  if (minutes === undefined) return "";
  return minutes <= 0 ? translate("feeds.settings.manually") : translate("feeds.settings.summaryEvery", { interval: intervalLabel(minutes) });
}

// The update row's line while the update state holds an update; undefined otherwise.
export function updateOfferText(status: UpdateStatus | null | undefined): string | undefined {
  if (!status || !status.version) return undefined;
  const version = status.version;
  switch (status.state) {
    case "downloading":
      return translate("settings.updateDownloading", { version, percent: downloadPercent(status) ?? 0 });
    case "installing":
      return translate("settings.updateInstalling", { version });
    case "failed":
      return translate("settings.updateFailed", { version });
    default:
      return translate("settings.updateAvailable", { version });
  }
}
