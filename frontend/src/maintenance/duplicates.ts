// The Duplicates page's own logic: which bookmark of a group stays, the merge requests, the
// confirmation's numbers and the texts of a group's rows and preview.

import { translate } from "../i18n/i18n";
import { dayBucket, mergePreview, type MergeBookmark } from "../shared/view";

export interface DuplicateBookmark extends MergeBookmark {
  title: string;
  url: string;
  image_url?: string | null;
  favicon_url?: string | null;
  domain?: string;
}

export interface DuplicateGroup<B extends DuplicateBookmark = DuplicateBookmark> {
  key: string;
  main: number;
  bookmarks: B[];
}

export type MainChoices = ReadonlyMap<string, number>;

// The person's choice while that bookmark is still in the group, else the proposed main
// (and the first bookmark should the proposal name none of them).
export function mainOf(group: DuplicateGroup, choices: MainChoices): number {
  const chosen = choices.get(group.key);
  if (chosen !== undefined && group.bookmarks.some((b) => b.id === chosen)) return chosen;
  if (group.bookmarks.some((b) => b.id === group.main)) return group.main;
  return group.bookmarks[0]?.id ?? group.main;
}

export function mergeRequest(group: DuplicateGroup, choices: MainChoices): { main: number; others: number[] } {
  const main = mainOf(group, choices);
  return { main, others: group.bookmarks.filter((b) => b.id !== main).map((b) => b.id) };
}

export function mergeAllCounts(groups: readonly DuplicateGroup[]): { count: number; from: number; to: number; trashed: number } {
  const from = groups.reduce((sum, group) => sum + group.bookmarks.length, 0);
  const to = groups.length;
  return { count: groups.length, from, to, trashed: from - to };
}

// Day and short month, with the year when it is not this year.
export function shortDate(at: string, now: Date = new Date(), locale?: string): string {
  const date = new Date(at);
  const options: Intl.DateTimeFormatOptions = { day: "numeric", month: "short" };
  if (date.getFullYear() !== now.getFullYear()) options.year = "numeric";
  return new Intl.DateTimeFormat(locale, options).format(date);
}

export function savedText(at: string, now: Date = new Date(), locale?: string): string {
  const bucket = dayBucket(new Date(at), now);
  if (bucket === "today") return translate("duplicates.savedToday");
  if (bucket === "yesterday") return translate("duplicates.savedYesterday");
  return translate("duplicates.savedOn", { date: shortDate(at, now, locale) });
}

// "After merging: …" for the group with its chosen main.
export function previewText(
  group: DuplicateGroup,
  choices: MainChoices,
  collectionName: (id: number) => string | undefined,
  now: Date = new Date(),
  locale?: string,
): string {
  const mainId = mainOf(group, choices);
  const main = group.bookmarks.find((b) => b.id === mainId)!;
  const others = group.bookmarks.filter((b) => b.id !== mainId);
  const result = mergePreview(main, others);
  const parts: string[] = [];
  if (result.tags.length > 0) parts.push(translate("duplicates.afterTags", { tags: result.tags.join(", ") }));
  if (result.keptNotes.length > 0) parts.push(translate("duplicates.afterNotes", { count: result.keptNotes.length }));
  if (result.favorite) parts.push("★");
  const collection = result.collection_id === null ? undefined : collectionName(result.collection_id);
  if (collection) parts.push(collection);
  parts.push(translate("duplicates.afterSaved", { date: shortDate(result.created_at, now, locale) }));
  parts.push(translate("duplicates.afterTrash", { count: others.length }));
  return translate("duplicates.after", { parts: parts.join(" · ") });
}
