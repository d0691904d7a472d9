// The reading queue's order and words.

import { translate } from "../i18n/i18n";

// The ids in the order they first arrived: later arrivals are appended, leavers dropped.
export function queueSnapshot(before: readonly number[], incoming: readonly number[]): number[] {
  const present = new Set(incoming);
  const kept = before.filter((id) => present.has(id));
  const known = new Set(kept);
  return [...kept, ...incoming.filter((id) => !known.has(id))];
}

// After removing the current item from Reading: the first item after it, or in the Reading
// list (where it leaves the queue) the nearest one before it.
export function nextAfterRemoval(ids: readonly number[], removed: number, readingSource: boolean): number | null {
  const at = ids.indexOf(removed);
  if (at < 0) return null;
  const after = ids[at + 1];
  if (after !== undefined) return after;
  return readingSource ? (ids[at - 1] ?? null) : null;
}

interface QueueItem {
  read_at: string | null;
}

// "N to read" counts the whole Reading list (which the queue may hold only part of) when the
// library's count is known.
export function queueSummary<T extends QueueItem>(queue: readonly T[], unreadInAll: number | null, minutesOf: (item: T) => number | null): string {
  if (queue.length === 0) return translate("readingMode.nothing");
  const unread = queue.filter((item) => !item.read_at);
  const read = queue.length - unread.length;
  const parts = [translate("readingMode.toRead", { count: unreadInAll ?? unread.length })];
  const minutes = unread.map(minutesOf);
  if (unread.length > 0 && minutes.every((m) => m !== null)) {
    parts.push(translate("readingMode.about", { count: minutes.reduce<number>((sum, m) => sum + (m ?? 0), 0) }));
  }
  if (read > 0) parts.push(translate("readingMode.readCount", { count: read }));
  return parts.join(" · ");
}
