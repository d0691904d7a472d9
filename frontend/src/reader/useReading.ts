// Where reading happens: the quick look sheet over the library or the full reading mode, which
// bookmarks they walk through, and the offline-copy actions with their notices.

import { useCallback, useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { commands, errorReason, errorText } from "../api/api";
import { translate } from "../i18n/i18n";
import type { Notices } from "../layout/notices";
import type { LibraryData } from "../library/libraryData";
import type { Bookmark } from "../library/types";
import type { SelectionStore } from "../stores/selection";
import type { OfflineCopy, ReaderArticle } from "./pipeline";

// The reading pipeline (the extractor and the sanitiser with it) is a part of the bundle of its
// own, fetched when something is first read or saved offline, not before the first screen.
const pipeline = () => import("./pipeline");

export interface Sheet {
  ids: number[];
  index: number;
}

export interface ReadingRequest {
  source: "reading" | "section";
  start: number | null;
}

export interface Reading {
  sheet: Sheet | null;
  setSheetIndex(index: number): void;
  closeSheet(): void;
  mode: ReadingRequest | null;
  readHere(bookmark: Bookmark): void;
  readSelection(): void;
  openReading(start?: number | null): void;
  closeReading(): void;
  readingButton: React.MutableRefObject<HTMLButtonElement | null>;
  readingOrigin(): { x: number; y: number } | null;
  saveOfflineCopy(bookmark: Bookmark, article?: ReaderArticle | null, silent?: boolean): Promise<OfflineCopy | null>;
  removeOfflineCopy(bookmark: Bookmark): Promise<void>;
  // The bookmark's offline time, with the saves and removals made here applied at once.
  offlineAt(bookmark: Bookmark): string | null;
}

function anyLoaded(ids: readonly number[], bookmarks: readonly Bookmark[]): boolean {
  const wanted = new Set(ids);
  return bookmarks.some((b) => wanted.has(b.id));
}

export function useReading({ data, selection, notices }: { data: LibraryData; selection: SelectionStore; notices: Notices }): Reading {
  const [sheet, setSheet] = useState<Sheet | null>(null);
  const [mode, setMode] = useState<ReadingRequest | null>(null);
  const focusBack = useRef<HTMLElement | null>(null);
  const readingButton = useRef<HTMLButtonElement | null>(null);
  const [marks, setMarks] = useState<ReadonlyMap<number, string | null>>(new Map());

  // The list is watched, not drawn from: the layout that holds the reading redraws when a mark
  // or the sheet has to go, not for every page the list takes while it scrolls. The marks stand
  // in only until the list itself has the change; a sheet none of whose bookmarks is loaded any
  // more closes.
  useEffect(() => {
    let seen = data.getSnapshot().bookmarks;
    return data.subscribe(() => {
      const bookmarks = data.getSnapshot().bookmarks;
      if (bookmarks === seen) return;
      seen = bookmarks;
      setMarks((before) => (before.size === 0 ? before : new Map()));
      setSheet((before) => (before && !anyLoaded(before.ids, bookmarks) ? null : before));
    });
  }, [data]);
  useEffect(() => {
    if (sheet && !anyLoaded(sheet.ids, data.getSnapshot().bookmarks)) setSheet(null);
  }, [data, sheet]);

  const readHere = useCallback(
    (bookmark: Bookmark) => {
      // The page is read from the click on, while the sheet opens.
      if (!bookmark.offline_at) void pipeline().then(({ readAhead }) => readAhead(bookmark.url));
      const all = data.getSnapshot().bookmarks;
      if (selection.ids.has(bookmark.id)) {
        const ids = all.filter((b) => selection.ids.has(b.id)).map((b) => b.id);
        selection.setLast(bookmark.id);
        setSheet({ ids, index: Math.max(0, ids.indexOf(bookmark.id)) });
      } else setSheet({ ids: [bookmark.id], index: 0 });
    },
    [data, selection],
  );

  const readSelection = useCallback(() => {
    const all = data.getSnapshot().bookmarks;
    const ids = all.filter((b) => selection.ids.has(b.id)).map((b) => b.id);
    if (ids.length === 0) return;
    const last = selection.last;
    const index = last !== null && ids.includes(last) ? ids.indexOf(last) : 0;
    setSheet({ ids, index });
  }, [data, selection]);

  const openReading = useCallback((start: number | null = null) => {
    focusBack.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    setSheet(null);
    setMode({ source: start === null ? "reading" : "section", start });
  }, []);

  const closeReading = useCallback(() => {
    flushSync(() => setMode(null));
    const back = focusBack.current;
    focusBack.current = null;
    if (back && back.isConnected) back.focus();
    else readingButton.current?.focus();
  }, []);

  const readingOrigin = useCallback(() => {
    const button = readingButton.current;
    if (!button || !button.isConnected) return null;
    const rect = button.getBoundingClientRect();
    return { x: rect.left + rect.width / 2, y: rect.top + rect.height / 2 };
  }, []);

  const mark = (id: number, at: string | null) => setMarks((before) => new Map(before).set(id, at));

  const saveOfflineCopy = useCallback(
    async (bookmark: Bookmark, article?: ReaderArticle | null, silent = false) => {
      try {
        const { saveArticleOffline } = await pipeline();
        const outcome = await saveArticleOffline(bookmark, article ?? null);
        if (!outcome.ok) {
          const { failureText } = await import("./texts");
          notices.sayAlert(translate("offline.failed", { reason: failureText(outcome.failure) }));
          return null;
        }
        mark(bookmark.id, outcome.copy.saved_at);
        if (!silent) notices.say(translate("offline.savedNotice"));
        return outcome.copy;
      } catch (error) {
        notices.sayAlert(translate("offline.failed", { reason: errorReason(error) }));
        return null;
      }
    },
    [notices],
  );

  const removeOfflineCopy = useCallback(
    async (bookmark: Bookmark) => {
      try {
        await commands.removeOfflineCopy(bookmark.id);
        mark(bookmark.id, null);
        notices.say(translate("offline.removedNotice"));
      } catch (error) {
        notices.sayAlert(errorText(error));
      }
    },
    [notices],
  );

  const offlineAt = useCallback((bookmark: Bookmark) => (marks.has(bookmark.id) ? marks.get(bookmark.id)! : bookmark.offline_at), [marks]);

  return {
    sheet,
    setSheetIndex: (index) => setSheet((before) => (before ? { ...before, index } : before)),
    closeSheet: () => setSheet(null),
    mode,
    readHere,
    readSelection,
    openReading,
    closeReading,
    readingButton,
    readingOrigin,
    saveOfflineCopy,
    removeOfflineCopy,
    offlineAt,
  };
}
