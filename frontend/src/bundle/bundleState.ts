// The one list bundle of the window, what is added to it and how that is announced, its pruning,
// and the drag of a sidebar section (a collection, a tag, the feeds) toward its capsule.

import { useSyncExternalStore } from "react";
import { commands, type BookmarkFilters } from "../api/api";
import { translate } from "../i18n/i18n";
import { readPref } from "../prefs";
import { BundleStore, type BundleBookmark, type BundleContents, type BundleFeed } from "../stores/bundle";

export const bundle = new BundleStore((key, values) => translate(key, values), readPref("share.authorName") ?? "");

export function useBundle(store: BundleStore = bundle): BundleContents {
  return useSyncExternalStore(
    (listener) => store.subscribe(listener),
    () => store.get(),
    () => store.get(),
  );
}

export function bundleCount(contents: BundleContents): number {
  return contents.sections.reduce((sum, section) => sum + section.entries.length, 0);
}

// Every bookmark a query finds, 1000 a request.
export async function allBookmarks(filters: BookmarkFilters, page: (filters: BookmarkFilters, extra: Record<string, unknown>) => Promise<unknown> = commands.getBookmarks): Promise<BundleBookmark[]> {
  const found: BundleBookmark[] = [];
  let after: unknown = undefined;
  for (let guard = 0; guard < 10_000; guard += 1) {
    const answer = (await page(filters, { limit: 1000, sort: "newest", ...(after !== undefined ? { after } : {}) })) as { items?: BundleBookmark[]; next?: unknown };
    const items = answer?.items ?? [];
    found.push(...items);
    if (!answer?.next || items.length === 0) break;
    after = answer.next;
  }
  return found;
}

export type AddResult = ReturnType<BundleStore["addBookmarks"]> | ReturnType<BundleStore["addFeeds"]> | ReturnType<BundleStore["addCollection"]>;

// The announcement after an addition, with the new total.
export function addedText(result: AddResult, total: number): string {
  const items = translate("bundle.items", { count: total });
  if (result.kind === "already") return translate("bundle.already", { name: result.name });
  if (result.added === 0) return translate("bundle.nothingNew", { items });
  if (result.kind === "section") return translate("bundle.addedSection", { name: result.name, items });
  if (result.kind === "feeds") return translate("bundle.addedFeeds", { count: result.added, items });
  return translate("bundle.addedBookmarks", { count: result.added, items });
}

export type SectionItem =
  | { kind: "collection"; id: number; name: string; count: number; withChildren: boolean }
  | { kind: "tag"; name: string; count: number }
  | { kind: "feeds"; name: string; feeds: BundleFeed[] };

export async function addSection(item: SectionItem, store: BundleStore = bundle): Promise<AddResult> {
  if (item.kind === "feeds") return store.addFeeds(item.feeds);
  if (item.kind === "tag") {
    if (store.get().sections.some((section) => section.key === `tag:${item.name}`)) return store.addTag(item.name, []);
    return store.addTag(item.name, await allBookmarks({ tag: item.name }));
  }
  if (store.get().sections.some((section) => section.key === `collection:${item.id}`)) return store.addCollection({ id: item.id, name: item.name }, []);
  return store.addCollection({ id: item.id, name: item.name }, await allBookmarks({ collectionId: item.id, onlyCollection: !item.withChildren }));
}

// ---- Pruning -------------------------------------------------------------------------------

let pruning: Promise<void> | null = null;
let queued = false;

// Drops entries whose bookmark or feed is gone; never two at once, at most one more queued.
export function prune(store: BundleStore = bundle): Promise<void> {
  if (store.get().sections.length === 0) return Promise.resolve();
  if (pruning) {
    queued = true;
    return pruning;
  }
  const upTo = store.generation;
  pruning = (async () => {
    try {
      const ids = (await commands.getBookmarkIds({})) as number[];
      let feeds: Set<string> | null = null;
      try {
        const answer = (await commands.listFeeds()) as { uid: string }[] | { feeds?: { uid: string }[] };
        feeds = new Set((Array.isArray(answer) ? answer : (answer.feeds ?? [])).map((feed) => feed.uid));
      } catch {
        feeds = null;
      }
      store.prune(new Set(ids), feeds, upTo);
    } catch {
      // The next change tries again.
    }
  })().finally(() => {
    pruning = null;
    if (queued) {
      queued = false;
      void prune(store);
    }
  });
  return pruning;
}

// ---- The section drag ----------------------------------------------------------------------

export interface SectionDragState {
  item: SectionItem;
  x: number;
  y: number;
  // The pointer has left the sidebar: the capsule shows.
  shown: boolean;
  over: boolean;
}

type Listener = () => void;

class SectionDrag {
  private state: SectionDragState | null = null;
  private listeners = new Set<Listener>();
  onDrop: ((item: SectionItem, x: number, y: number) => void) | null = null;

  subscribe = (listener: Listener) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
  get = () => this.state;

  private set(next: SectionDragState | null) {
    this.state = next;
    for (const listener of [...this.listeners]) listener();
  }

  // The pointer moved during a drag of a sidebar section.
  track(item: SectionItem, x: number, y: number): void {
    const sidebar = document.querySelector(".nt-sidebar")?.getBoundingClientRect();
    const shown = sidebar ? x > sidebar.right || x < sidebar.left || y < sidebar.top || y > sidebar.bottom : true;
    const under = document.elementFromPoint(x, y);
    const over = under !== null && under.closest('[data-drop="bundle"]') !== null;
    this.set({ item, x, y, shown: shown || Boolean(this.state?.shown), over });
  }

  // Answers whether the drop went to the bundle.
  finish(drop: boolean): boolean {
    const state = this.state;
    this.set(null);
    if (!drop || !state?.over) return false;
    this.onDrop?.(state.item, state.x, state.y);
    return true;
  }
}

export const sectionDrag = new SectionDrag();

export function useSectionDrag(): SectionDragState | null {
  return useSyncExternalStore(sectionDrag.subscribe, sectionDrag.get, sectionDrag.get);
}

const START_PX = 4;

// A press on a tag chip or a feed row: past 4 pixels it becomes a drag toward the bundle.
export function startSectionDrag(item: SectionItem, event: { button: number; clientX: number; clientY: number; altKey: boolean; ctrlKey: boolean; metaKey: boolean; shiftKey: boolean }): void {
  if (event.button !== 0 || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
  const startX = event.clientX;
  const startY = event.clientY;
  let started = false;
  const move = (moved: PointerEvent) => {
    if (!started) {
      if (Math.hypot(moved.clientX - startX, moved.clientY - startY) <= START_PX) return;
      started = true;
      document.body.classList.add("nt-no-select");
    }
    sectionDrag.track(item, moved.clientX, moved.clientY);
  };
  const stop = (drop: boolean) => {
    window.removeEventListener("pointermove", move);
    window.removeEventListener("pointerup", up);
    window.removeEventListener("pointercancel", cancel);
    window.removeEventListener("keydown", key, true);
    document.body.classList.remove("nt-no-select");
    if (!started) return;
    const swallow = (click: MouseEvent) => {
      click.preventDefault();
      click.stopPropagation();
    };
    window.addEventListener("click", swallow, { capture: true, once: true });
    window.setTimeout(() => window.removeEventListener("click", swallow, { capture: true }), 0);
    sectionDrag.finish(drop);
  };
  const up = () => stop(true);
  const cancel = () => stop(false);
  const key = (pressed: KeyboardEvent) => {
    if (pressed.key !== "Escape" || !started) return;
    pressed.preventDefault();
    pressed.stopPropagation();
    stop(false);
  };
  window.addEventListener("pointermove", move);
  window.addEventListener("pointerup", up);
  window.addEventListener("pointercancel", cancel);
  window.addEventListener("keydown", key, true);
}

export function sectionDragLabel(item: SectionItem, over: boolean): string {
  const clip = (name: string) => ([...name].length > 48 ? `${[...name].slice(0, 47).join("")}…` : name);
  if (over) {
    if (item.kind === "collection") return translate("drag.bundleCollection", { name: clip(item.name) });
    if (item.kind === "tag") return translate("drag.bundleTag", { name: clip(item.name) });
    return translate("drag.bundleFeeds", { count: item.feeds.length });
  }
  const count = item.kind === "feeds" ? translate("drag.feeds", { count: item.feeds.length }) : translate("drag.links", { count: item.count });
  return `${clip(item.name)} · ${count}`;
}
