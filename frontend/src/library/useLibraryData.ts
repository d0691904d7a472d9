// The library data hook: one LibraryData for the window, following the query the app state
// shows, read by the views as a snapshot plus the operations.

import { useEffect, useMemo, useSyncExternalStore } from "react";
import { commands, errorText, listen } from "../api/api";
import { currentLanguage, i18next, translate } from "../i18n/i18n";
import { writePref } from "../prefs";
import type { Collection } from "../shared/tree";
import type { ViewQuery } from "./filters";
import { LibraryData, type LibraryApi, type LibraryShellSnapshot, type LibrarySnapshot } from "./libraryData";
import type { BookmarkPage, DomainCount, LibraryCounts, TagCount } from "./types";

// The links the starter library offers on a first run: pages of the product's own help.
export const STARTER_LINKS = [
  { url: "https://noraltac.app/help/getting-started/", title: "Getting started with Noral Tac", description: "Add, sort and find your links." },
  { url: "https://noraltac.app/help/browser-extension/", title: "Save from your browser", description: "Connect the extension to save pages in one click." },
  { url: "https://noraltac.app/help/keyboard/", title: "Keyboard shortcuts", description: "Every key the library answers to." },
];

export function commandLibraryApi(): LibraryApi {
  return {
    getBookmarks: (filters, extra) => commands.getBookmarks(filters, extra) as Promise<BookmarkPage>,
    getBookmarkIds: (filters, sort) => commands.getBookmarkIds(filters, sort),
    getCollections: () => commands.getCollections() as Promise<Collection[]>,
    getTags: () => commands.getTags() as Promise<TagCount[]>,
    getDomains: () => commands.getDomains() as Promise<DomainCount[]>,
    getCounts: () => commands.getCounts() as Promise<LibraryCounts>,
    moveCollection: (id, parent, before) => commands.moveCollection(id, parent, before),
    renameCollection: (id, name) => commands.renameCollection(id, name),
    setCollectionStyle: (id, color, icon) => commands.setCollectionStyle(id, color, icon),
    setSortLanguage: (language) => commands.setSortLanguage(language),
    createStarterLibrary: (names, links) => commands.createStarterLibrary(names, links) as Promise<{ links?: unknown[] } | null>,
    listen: (event, handler) => listen(event, handler),
    errorText,
  };
}

export function createLibraryData(api: LibraryApi = commandLibraryApi()): LibraryData {
  return new LibraryData(api, {
    language: currentLanguage,
    starterNames: () => [translate("starter.development"), translate("starter.design"), translate("starter.reading")],
    starterLinks: STARTER_LINKS,
    onFirstRun: () => writePref("importBanner", "show"),
  });
}

export interface LibraryOperations {
  data: LibraryData;
  loadMore: () => void;
  refresh: () => void;
  refreshCatalog: () => void;
  reveal: () => void;
  replaced: () => void;
  moveCollection: (id: number, parent: number | null, before: number | null) => Promise<void>;
  renameCollection: (id: number, name: string) => Promise<void>;
  styleCollection: (id: number, color: string | null, icon: string | null) => Promise<void>;
}

export interface LibraryDataHook extends LibrarySnapshot, LibraryOperations {}
export interface LibraryShellHook extends LibraryShellSnapshot, LibraryOperations {}

function useOperations(data: LibraryData): LibraryOperations {
  return useMemo(
    () => ({
      data,
      loadMore: () => void data.loadMore(),
      refresh: () => void data.refresh(),
      refreshCatalog: () => void data.refreshCatalog(),
      reveal: () => data.reveal(),
      replaced: () => data.replaced(),
      moveCollection: (id: number, parent: number | null, before: number | null) => data.moveCollection(id, parent, before),
      renameCollection: (id: number, name: string) => data.renameCollection(id, name),
      styleCollection: (id: number, color: string | null, icon: string | null) => data.styleCollection(id, color, icon),
    }),
    [data],
  );
}

// The layout's part. `data` is created once by the caller (it outlives renders); the hook
// starts it and hands it the query. It redraws its caller only when the catalog, the counts or
// the error change: a search's answer redraws the list, not the sidebar and toolbar around it.
export function useLibraryShell(data: LibraryData, query: ViewQuery): LibraryShellHook {
  useEffect(() => data.start(), [data]);
  // Tags and the title and site orders sort by the interface language.
  useEffect(() => {
    let shown = currentLanguage();
    const changed = (language: string) => {
      if (language === shown) return;
      shown = language;
      void data.languageChanged();
    };
    i18next.on("languageChanged", changed);
    return () => i18next.off("languageChanged", changed);
  }, [data]);
  useEffect(() => data.setQuery(query), [data, query.filters, query.sort]); // eslint-disable-line react-hooks/exhaustive-deps
  const shell = useSyncExternalStore(data.subscribe, data.getShellSnapshot, data.getShellSnapshot);
  const operations = useOperations(data);
  return useMemo(() => ({ ...shell, ...operations }), [shell, operations]);
}

// The list's part: the whole snapshot with the operations.
export function useLibraryList(data: LibraryData): LibraryDataHook {
  const snapshot = useSyncExternalStore(data.subscribe, data.getSnapshot, data.getSnapshot);
  const operations = useOperations(data);
  return { ...snapshot, ...operations };
}

// How many bookmarks the current query finds, as its own small subscriber.
export function useLibraryTotal(data: LibraryData): number {
  return useSyncExternalStore(data.subscribe, () => data.getSnapshot().total, () => data.getSnapshot().total);
}
