// The bundle bar as the library and Feeds pages draw it: what a drop on it adds, the landing
// that follows, and the "Add" of the current view.

import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { commands, errorText, type BookmarkFilters } from "../api/api";
import { feedDisplayName, type Feed } from "../feeds/feedList";
import { translate } from "../i18n/i18n";
import type { Notice } from "../layout/notices";
import type { BundleBookmark } from "../stores/bundle";
import { BundleBar } from "./Bundle";
import { addedText, addSection, allBookmarks, bundle, bundleCount, sectionDrag, sectionDragLabel, useBundle, useSectionDrag, type AddResult } from "./bundleState";

// What "Add" takes in: the open collection or tag, the shown feeds, or the bookmarks shown.
export type BundleView =
  | { kind: "collection"; id: number; name: string; count: number; withChildren: boolean }
  | { kind: "tag"; name: string; count: number }
  | { kind: "feeds"; name: string; feeds: readonly Feed[] }
  | { kind: "links"; name: string; filters: BookmarkFilters }
  | null;

export interface BundleBarArgs {
  page: "library" | "feeds";
  view: BundleView;
  bookmarkDrag: { ids: number[]; x: number; y: number; over: boolean } | null;
  raised: boolean;
  setNotice: (notice: Notice | null) => void;
  announce: (text: string) => void;
}

export function useBundleBar(args: BundleBarArgs): { bar: ReactNode; addBookmarks: (bookmarks: BundleBookmark[], at: { x: number; y: number }) => void } {
  const contents = useBundle();
  const [landing, setLanding] = useState<{ added: number; x: number; y: number; nonce: number } | null>(null);
  const nonce = useRef(0);
  const live = useRef(args);
  live.current = args;
  const land = useCallback((result: AddResult, at: { x: number; y: number }) => {
    live.current.announce(addedText(result, bundleCount(bundle.get())));
    if (result.kind !== "already" && result.added > 0) setLanding({ added: result.added, x: at.x, y: at.y, nonce: ++nonce.current });
  }, []);
  const addBookmarks = useCallback(
    (bookmarks: BundleBookmark[], at: { x: number; y: number }) => {
      bundle.setHidden(false);
      land(bundle.addBookmarks(bookmarks), at);
    },
    [land],
  );

  // A sidebar section let go over the capsule.
  useEffect(() => {
    sectionDrag.onDrop = (item, x, y) => {
      bundle.setHidden(false);
      void addSection(item).then(
        (result) => land(result, { x, y }),
        (failure: unknown) => live.current.setNotice({ text: errorText(failure), alert: true }),
      );
    };
    return () => {
      sectionDrag.onDrop = null;
    };
  }, [land]);
  const section = useSectionDrag();

  // The ids of the bookmarks shown, read when the panel opens or the view changes.
  const view = args.view;
  const [viewIds, setViewIds] = useState<number[] | null>(null);
  const viewKey = view?.kind === "links" ? JSON.stringify(view.filters) : null;
  useEffect(() => {
    setViewIds(null);
    if (!contents.open || view?.kind !== "links") return;
    let current = true;
    (commands.getBookmarkIds(view.filters) as Promise<number[]>).then(
      (ids) => current && setViewIds(ids),
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [contents.open, viewKey]); // eslint-disable-line react-hooks/exhaustive-deps

  let addView: { label: string; count: number; run: () => Promise<AddResult | null> } | null = null;
  const keys = new Set(contents.sections.flatMap((s) => s.entries.map((entry) => (entry.kind === "bookmark" ? `b:${entry.bookmark.id}` : `f:${entry.feed.uid}`))));
  if (view?.kind === "collection" && !contents.sections.some((s) => s.key === `collection:${view.id}`)) {
    addView = { label: view.name, count: view.count, run: () => addSection({ kind: "collection", id: view.id, name: view.name, count: view.count, withChildren: view.withChildren }) };
  } else if (view?.kind === "tag" && !contents.sections.some((s) => s.key === `tag:${view.name}`)) {
    addView = { label: view.name, count: view.count, run: () => addSection({ kind: "tag", name: view.name, count: view.count }) };
  } else if (view?.kind === "feeds" && view.feeds.some((feed) => !keys.has(`f:${feed.uid}`))) {
    addView = { label: view.name, count: view.feeds.length, run: async () => bundle.addFeeds([...view.feeds] as unknown as { uid: string }[]) };
  } else if (view?.kind === "links" && viewIds && viewIds.length > 0 && viewIds.some((id) => !keys.has(`b:${id}`))) {
    const filters = view.filters;
    addView = { label: view.name, count: viewIds.length, run: async () => bundle.addBookmarks(await allBookmarks(filters)) };
  }

  const bookmarkDrag = args.bookmarkDrag;
  const dragging = section?.shown
    ? { x: section.x, y: section.y, over: section.over, text: sectionDragLabel(section.item, section.over) }
    : bookmarkDrag
      ? { x: bookmarkDrag.x, y: bookmarkDrag.y, over: bookmarkDrag.over, text: bookmarkDrag.over ? translate("drag.bundle", { count: bookmarkDrag.ids.length }) : null }
      : null;
  const bar = <BundleBar dragging={dragging} raised={args.raised} addView={addView} setNotice={args.setNotice} announce={args.announce} landing={landing} />;
  return { bar, addBookmarks };
}

export function feedsView(feeds: readonly Feed[] | null, open: string | null): BundleView {
  const list = feeds ?? [];
  if (list.length === 0) return null;
  if (open === null) return { kind: "feeds", name: translate("feeds.all"), feeds: list };
  const feed = list.find((f) => f.uid === open);
  return feed ? { kind: "feeds", name: feedDisplayName(feed), feeds: [feed] } : null;
}
