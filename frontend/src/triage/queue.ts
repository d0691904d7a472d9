// The Inbox triage queue: the bookmarks waiting in load order, live changes placed by
// revision, the decisions taken with their undo, and what the chips and the card say.

import type { Bookmark } from "../library/types";
import type { Collection, TreeNode } from "../shared/tree";
import { shownLanguage } from "../i18n/i18n";
import { browserName } from "../shared/view";

export type StepKind = "keep" | "trash" | "move" | "edit" | "favorite" | "tag";

export interface Step {
  id: number;
  title: string;
  kind: StepKind;
  collectionId: number | null;
  command: number | null;
  advanced: boolean;
}

export interface Queue {
  ids: number[];
  items: Map<number, Bookmark>;
  position: number;
  fresh: number;
  steps: Step[];
  // The current bookmark after a decision that does not move on (a star, a tag): every change
  // gives a bookmark its triage time, but this one stays current until it is decided or gone.
  pinned?: number | null;
  // The bookmark whose decision is on its way to the store. Its own change event can come in
  // before the reply does; it stays current until the reply is recorded or the call fails, so
  // the queue never moves past a decision that has no step yet.
  deciding?: number | null;
}

export function emptyQueue(): Queue {
  return { ids: [], items: new Map(), position: 0, fresh: 0, steps: [], pinned: null, deciding: null };
}

export function isWaiting(bookmark: Bookmark | undefined): boolean {
  return bookmark !== undefined && !bookmark.triaged_at && !bookmark.deleted_at;
}

// The first waiting position at or after `from`, or the end.
export function nextWaiting(queue: Pick<Queue, "ids" | "items" | "pinned" | "deciding">, from: number): number {
  let at = Math.max(0, from);
  const stays = (id: number) => {
    const item = queue.items.get(id);
    if (id === queue.deciding) return item !== undefined;
    return id === queue.pinned ? item !== undefined && !item.deleted_at : isWaiting(item);
  };
  while (at < queue.ids.length && !stays(queue.ids[at]!)) at += 1;
  return at;
}

export function settle(queue: Queue): Queue {
  const position = nextWaiting(queue, queue.position);
  return position === queue.position ? queue : { ...queue, position };
}

export interface ChangeEvent {
  id: number;
  kind?: string;
  bookmark?: Bookmark | null;
}

// A change from anywhere: a deleted bookmark leaves (its id stays and is skipped), a newer
// record replaces the held one, and a bookmark created elsewhere that waits joins the end.
export function applyChange(queue: Queue, event: ChangeEvent): Queue {
  const items = new Map(queue.items);
  let ids = queue.ids;
  let fresh = queue.fresh;
  const held = items.get(event.id);
  if (!event.bookmark) items.delete(event.id);
  else if (ids.includes(event.id)) {
    if (!held || held.revision <= event.bookmark.revision) items.set(event.id, event.bookmark);
  } else if (event.kind === "created" && isWaiting(event.bookmark)) {
    ids = [...ids, event.id];
    items.set(event.id, event.bookmark);
    fresh += 1;
  } else return queue;
  return settle({ ...queue, ids, items, fresh });
}

// The chips: the collections in tree order, the suggested one first; at most nine.
export function chipOrder(flat: readonly TreeNode[], suggested: number | null): Collection[] {
  const order = flat.map((node) => node.item);
  const first = suggested === null ? -1 : order.findIndex((collection) => collection.id === suggested);
  if (first > 0) order.unshift(...order.splice(first, 1));
  return order.slice(0, 9);
}

export function stepTitle(bookmark: Pick<Bookmark, "title" | "url">): string {
  return bookmark.title || bookmark.url;
}

// The end figures, over the steps that moved the queue on.
export function endFigures(steps: readonly Step[]): { decided: number; kept: number; filed: number; trashed: number } {
  const advanced = steps.filter((step) => step.advanced);
  const trashed = advanced.filter((step) => step.kind === "trash").length;
  const filed = advanced.filter((step) => (step.kind === "move" || step.kind === "edit") && step.collectionId !== null).length;
  return { decided: advanced.length, kept: advanced.length - trashed - filed, filed, trashed };
}

type Translate = (key: string, values?: Record<string, unknown>) => string;

export function whenText(time: Date, now: Date, locale: string = shownLanguage()): { key: string; values: Record<string, string> } {
  const day = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  const clock = new Intl.DateTimeFormat(locale, { hour: "2-digit", minute: "2-digit" }).format(time);
  const days = Math.round((day(now) - day(time)) / 86_400_000);
  if (days === 0) return { key: "triage.todayAt", values: { time: clock } };
  if (days === 1) return { key: "triage.yesterdayAt", values: { time: clock } };
  return { key: "triage.onDate", values: { date: new Intl.DateTimeFormat(locale, { day: "numeric", month: "long" }).format(time) } };
}

export function provenance(bookmark: Pick<Bookmark, "source" | "source_name" | "created_at" | "id">, starter: ReadonlySet<number>, t: Translate, now = new Date()): string {
  const time = new Date(bookmark.created_at);
  const moment = whenText(Number.isFinite(time.getTime()) ? time : now, now);
  const when = t(moment.key, moment.values);
  const name = bookmark.source_name;
  if (starter.has(bookmark.id)) return t("triage.starter", { when });
  switch (bookmark.source) {
    case "chrome":
    case "edge":
    case "firefox":
    case "safari":
      return t("triage.savedFrom", { when, browser: browserName(bookmark.source) });
    case "app":
      return t("triage.addedByHand", { when });
    case "import":
      return t("triage.imported", { when });
    case "list":
      return name ? t("triage.fromList", { when, name }) : t("triage.imported", { when });
    case "extension":
      return t("triage.savedFromBrowser", { when });
    case "share":
      return t("triage.sharedFromApp", { when });
    case "mcp":
      return name ? t("triage.savedFrom", { when, browser: name }) : t("triage.savedByAssistant", { when });
    default:
      return t("triage.saved", { when });
  }
}
