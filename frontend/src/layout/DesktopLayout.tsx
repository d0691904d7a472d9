// The desktop window put together: the sidebar, the window bar and the open page, the editor
// (a column in wide windows, else a drawer), and the dialogs, confirmations and notices over
// them. The app state decides what is open; this file only routes it.

import { X } from "lucide-react";
import { useCallback, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { bridgePresent, commands, desktopSet, listen, platform } from "../api/api";
import { errorText } from "../api/errors";
import { AddLinkDialog, type Destination, type KnownBookmark } from "../add/AddLinkDialog";
import { WindowBar } from "../desktop/WindowBar";
import { OpenedLibrary } from "../gate/Gate";
import { BackgroundDialog } from "../desktop/BackgroundDialog";
import { ConfirmDialog, NewCollectionDialog } from "../dialogs/SmallDialogs";
import { EditorPanel, type EditorField, type FieldRequest } from "../editor/EditorPanel";
import { sectionOf, useAppState, type AppState, type Surface } from "../library/appState";
import { isNarrowed, queryFilters } from "../library/filters";
import type { LibraryData } from "../library/libraryData";
import { DragPicture, LiveLibraryScreen } from "../library/LibraryScreen";
import { PreviewPicture, SiteIcon } from "../library/pictures";
import { dropText, useBookmarkDrag, type DropTarget } from "./bookmarkDrag";
import type { ArrowHook } from "../library/LibraryView";
import type { BookmarkActions } from "../library/actions";
import type { SelectionStore } from "../stores/selection";
import type { Bookmark } from "../library/types";
import { useLibraryShell, useLibraryTotal } from "../library/useLibraryData";
import { buildTree, collectionColour, findNode, type Collection } from "../shared/tree";
import { commonDomainOrTag, deleteCollectionChildText, ctrlKeyText, isArrowKey, isDeleteKey, isKey } from "../shared/view";
import { inboxText, notificationItems, NotificationsBell } from "../sidebar/notifications";
import { Sidebar, type FeedSidebarPlace, type Place } from "../sidebar/Sidebar";
import { feedDisplayName, useFeedList } from "../feeds/feedList";
import { feedNotificationItems } from "../feeds/feedNotifications";
import { bundle } from "../bundle/bundleState";
import type { BundleBookmark } from "../stores/bundle";
import { feedsView, useBundleBar, type BundleView } from "../bundle/useBundleBar";
import { useFeedMenu } from "../feeds/feedMenu";
import { readPref, writePref } from "../prefs";
import { Dialog } from "../ui/dialog";
import { Button, HelpLink, IconButton, KeyCap } from "../ui/primitives";
import { Banner, Toast } from "../ui/toast";
import { later, useLaterViewsStarted } from "../ui/later";
import { deleteForeverTitle, libraryActions, type BulkChange } from "./actions";
import { useNotices, type Notice } from "./notices";
import { DropVeil, useWindowDrops } from "./useWindowDrops";
import { SelectionBar } from "./SelectionBar";
import { TriageView, type TriageEdit } from "../triage/TriageView";
import { useDesktopStatus, useSyncStatusKeeper } from "../library/statusHooks";
import type { BookmarkReport } from "../import/ImportDialog";
import type { RestoreResult } from "../import/RestoreDialog";
import { listenForOpenRequests, openRequests } from "../intake/intake";
import { Toolbar, type MenuEntry } from "./Toolbar";
import type { CaptureStatus } from "../connect/captureText";
import { BrowserRow } from "../connect/BrowserRow";
import "./layout.css";
import { formatNumber, setLanguage } from "../i18n/i18n";
import { useJobTracker, useLinkCheckCounts, useLinkCheckEnds } from "../maintenance/jobs";
import { UpdateRow } from "../update/UpdateRow";
import { updateOffer } from "../shared/view";
import { copyArriving } from "../ui/clipboard";
import { SyncSettingsRow } from "../sync/SyncSettingsRow";
import { UpdateSettingsRow } from "../update/UpdateSettingsRow";
import { attentionKey, type SyncRecord } from "../sync/syncTexts";
import { useReading } from "../reader/useReading";

// Loaded after the first screen (see later). The add-link dialog and triage stay in the first
// part: both open from a key, and the keys typed next must find them there.
const SettingsPage = later(() => import("../settings/SettingsPage").then((m) => m.SettingsPage));
const FeedsPage = later(() => import("../feeds/FeedsPage").then((m) => m.FeedsPage));
const ReadingLayers = later(() => import("../reader/ReadingLayers").then((m) => m.ReadingLayers));
const ImportDialog = later(() => import("../import/ImportDialog").then((m) => m.ImportDialog));
const ListImportDialog = later(() => import("../import/ListImportDialog").then((m) => m.ListImportDialog));
const RestoreDialog = later(() => import("../import/RestoreDialog").then((m) => m.RestoreDialog));
const RestoreBackupDialog = later(() => import("../import/RestoreBackupDialog").then((m) => m.RestoreBackupDialog));
const SyncDialog = later(() => import("../sync/SyncDialog").then((m) => m.SyncDialog));
const DuplicatesPage = later(() => import("../maintenance/DuplicatesPage").then((m) => m.DuplicatesPage));
const LinkCheckPage = later(() => import("../maintenance/LinkCheckPage").then((m) => m.LinkCheckPage));
const UpdateDialog = later(() => import("../update/UpdateDialog").then((m) => m.UpdateDialog));
const ConnectBrowserDialog = later(() => import("../connect/ConnectBrowserDialog").then((m) => m.ConnectBrowserDialog));
const AssistantDialog = later(() => import("../assistant/AssistantDialog").then((m) => m.AssistantDialog));
const FeedbackDialog = later(() => import("../feedback/FeedbackDialog").then((m) => m.FeedbackDialog));
const SignInDialog = later(() => import("../account/AccountDialogs").then((m) => m.SignInDialog));
const DeleteAccountSurface = later(() => import("../account/AccountDialogs").then((m) => m.DeleteAccountSurface));

export const NARROW_MAX = 999;
// The surfaces this layout draws a dialog for.
const DRAWN_SURFACES: ReadonlySet<Surface> = new Set<Surface>(["add", "follow", "collection", "selectionCollection", "import", "importFeeds", "importFile", "background", "backup", "restore", "connect", "assistant", "feedback", "signIn", "deleteAccount"]);
export const WIDE_MIN = 1150;

function useWindowWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const resize = () => setWidth(window.innerWidth);
    window.addEventListener("resize", resize);
    return () => window.removeEventListener("resize", resize);
  }, []);
  return width;
}

type Confirmation =
  | { kind: "deleteCollection"; collection: Collection }
  | { kind: "emptyTrash" }
  | { kind: "deleteForever"; bookmark: Bookmark }
  | { kind: "deleteSelected"; ids: number[] };

interface EditorState {
  bookmark: Bookmark;
  triage?: TriageEdit;
  session: number;
  request: FieldRequest | null;
  opener: HTMLElement | null;
}

let fieldRequests = 0;

function readyStatus(payload: unknown): { damaged: boolean; movedAside: string | null } | null {
  const record = payload as { state?: string; damaged?: boolean; moved_aside?: string | null } | null;
  return record?.state === "ready" ? { damaged: Boolean(record.damaged), movedAside: record.moved_aside ?? null } : null;
}

function inTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.closest("input, textarea, select, [contenteditable=''], [contenteditable=true]") !== null;
}

// The toolbar's count of what a search or filter finds: it follows each answer by itself.
function FoundCount({ data }: { data: LibraryData }) {
  const { t } = useTranslation();
  return <>{t("toolbar.found", { count: useLibraryTotal(data) })}</>;
}

export function DesktopLayout({ store, data, selection }: { store: AppState; data: LibraryData; selection: SelectionStore }) {
  const { t } = useTranslation();
  const nav = useAppState(store);
  const query = useMemo(() => ({ filters: nav.filters, sort: nav.sort }), [nav.filters, nav.sort]);
  const library = useLibraryShell(data, query);
  const notices = useNotices();
  const reading = useReading({ data, selection, notices });
  // The reader's layers (its picture viewer serves the Feeds page too) come after the first
  // screen, or as soon as something is opened in them.
  const laterStarted = useLaterViewsStarted();
  const readerDrawn = laterStarted || reading.sheet !== null || reading.mode !== null || nav.page === "feeds";
  const [covered, setCovered] = useState(false);
  const width = useWindowWidth();
  const narrow = width <= NARROW_MAX;
  const wide = width >= WIDE_MIN;
  const [editor, setEditor] = useState<EditorState | null>(null);
  const [confirmation, setConfirmation] = useState<Confirmation | null>(null);
  const [newInside, setNewInside] = useState<Collection | null>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const sessions = useRef(0);
  const collectionsRef = useRef(library.collections);
  collectionsRef.current = library.collections;
  const editorRef = useRef(editor);
  editorRef.current = editor;

  const closeEditor = useCallback(() => {
    const opener = editorRef.current?.opener;
    setEditor(null);
    if (opener && opener.isConnected) opener.focus();
  }, []);

  const openEditor = useCallback((bookmark: Bookmark, field?: EditorField, triage?: TriageEdit) => {
    sessions.current += 1;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    setEditor({ bookmark, session: sessions.current, request: field ? { counter: ++fieldRequests, field } : null, opener, ...(triage ? { triage } : {}) });
  }, []);

  const actions = useMemo(
    () =>
      libraryActions({
        setNotice: notices.setNotice,
        collections: () => collectionsRef.current,
        refresh: library.refresh,
        refreshCatalog: library.refreshCatalog,
        openEditor: (bookmark) => openEditor(bookmark),
        closeEditorFor: (ids) => {
          if (editorRef.current && ids.includes(editorRef.current.bookmark.id)) closeEditor();
        },
        clearSelection: () => selection.clear(),
      }),
    [notices.setNotice, library.refresh, library.refreshCatalog, openEditor, closeEditor, selection],
  );

  const filters = nav.filters;
  const section = sectionOf(filters);
  const collections = library.collections;
  const nodes = useMemo(() => buildTree(collections), [collections]);
  const openCollection = filters.collectionId === null ? undefined : findNode(nodes, filters.collectionId);
  const counts = library.counts;
  const destination: Destination = filters.onlyInbox ? "inbox" : filters.onlyReading ? "reading" : "library";

  // What the cards, rows and menus ask of the layout: the editor, and changes with notices.
  const cardActions = useMemo<Partial<BookmarkActions>>(
    () => ({
      edit: (bookmark, field) => openEditor(bookmark, field),
      trash: (bookmark) => void actions.trash(bookmark),
      restore: (bookmark) => void actions.restore(bookmark),
      deleteForever: (bookmark) => setConfirmation({ kind: "deleteForever", bookmark }),
      moveTo: (bookmark, collectionId) => void actions.move(bookmark, collectionId),
      toggleFavorite: (bookmark) => void actions.favorite(bookmark),
      toggleReading: (bookmark) => void actions.toggleState(bookmark, "reading"),
      setRead: (bookmark, read) => void actions.toggleState(bookmark, "read", read),
      copyLink: (bookmark) => void actions.copy(bookmark.url),
      openInBrowser: (bookmark) => void actions.open(bookmark.url),
      refreshPreview: (bookmark) => void actions.refresh(bookmark),
      // Under "reader" a bookmark opens in quick look; a trashed one still opens outside.
      follow: (bookmark) => (nav.openLinks === "reader" && bookmark.deleted_at === null ? reading.readHere(bookmark) : void actions.open(bookmark.url)),
      read: reading.readHere,
      toggleOffline: (bookmark) => void (reading.offlineAt(bookmark) ? reading.removeOfflineCopy(bookmark) : reading.saveOfflineCopy(bookmark)),
    }),
    [actions, openEditor, nav.openLinks, reading.readHere, reading.offlineAt, reading.removeOfflineCopy, reading.saveOfflineCopy],
  );
  useEffect(() => {
    selection.setView(queryFilters(nav.filters), nav.page);
  }, [selection, nav.filters, nav.page]);
  useEffect(() => selection.start(), [selection]);
  const desktopStatus = useDesktopStatus();
  const syncKeeper = useSyncStatusKeeper();
  const syncStatus = syncKeeper.status;
  useEffect(() => {
    // The browser tests and benchmarks drive the window through this handle.
    (window as { __ntLibrary?: unknown }).__ntLibrary = { app: store, data, selection, status: { desktop: desktopStatus, sync: syncStatus }, setLanguage, reader: () => import("../reader/pipeline").then((m) => m.readerParts) };
  }, [store, data, selection, desktopStatus, syncStatus]);

  // ---- The Inbox banner's thumbnails: the three newest waiting bookmarks ----------------------
  const [inboxThumbs, setInboxThumbs] = useState<Bookmark[]>([]);
  useEffect(() => {
    if (counts.inbox <= 0) return setInboxThumbs([]);
    let current = true;
    (commands.getBookmarks({ inbox: true }, { limit: 3, sort: "newest" }) as Promise<{ items?: Bookmark[] }>).then(
      (page) => current && setInboxThumbs((page.items ?? []).slice(0, 3)),
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [counts.inbox, counts.inbox_newest]);

  // ---- Section heading and count ----------------------------------------------------------------
  const heading = (() => {
    switch (section) {
      case "trash":
        return { title: t("nav.trash"), count: counts.trash };
      case "inbox":
        return { title: t("nav.inbox"), count: counts.inbox };
      case "favorites":
        return { title: t("nav.favorites"), count: counts.favorites };
      case "reading":
        return { title: t("nav.reading"), count: counts.reading };
      case "offline":
        return { title: t("nav.offline"), count: counts.offline };
      case "feed":
        return { title: t("feeds.savedFromFeeds"), count: counts.feed };
      case "collection":
        return { title: openCollection?.item.name ?? "", count: openCollection ? (filters.onlyCollection ? openCollection.item.count : openCollection.total) : 0 };
      default:
        return { title: t("nav.all"), count: counts.total };
    }
  })();
  const narrowed = isNarrowed(filters);
  const countText = narrowed ? <FoundCount data={data} /> : formatNumber(heading.count);

  // ---- Places -----------------------------------------------------------------------------------
  const currentPlace: Place | null = (() => {
    if (nav.page === "duplicates") return "duplicates";
    if (nav.page === "links") return "links";
    if (nav.page !== "library") return null;
    if (section === "collection") return null;
    if (section === "all") return filters.tag === null && filters.domain === null ? "all" : null;
    if (section === "feed") return null;
    return section as Place;
  })();
  const feedList = useFeedList();
  const feedPlace: FeedSidebarPlace | null =
    nav.page === "feeds"
      ? nav.feedPlace.today
        ? { kind: "today" }
        : nav.feedPlace.feed !== null
          ? { kind: "feed", uid: nav.feedPlace.feed }
          : { kind: "all" }
      : nav.page === "library" && section === "feed"
        ? { kind: "saved" }
        : null;
  const openFeedPlace = (place: FeedSidebarPlace) => {
    closeEditor();
    if (place.kind === "saved") store.navigate({ onlyFeed: true });
    else if (place.kind === "today") store.openFeeds(null, { today: true });
    else store.openFeeds(place.kind === "feed" ? place.uid : null);
  };
  const feedMenu = useFeedMenu({
    notice: notices.setNotice,
    open: (url) => void actions.open(url),
    copy: (text) => void actions.copy(text),
    unfollowed: (uid) => {
      const place = store.getSnapshot().feedPlace;
      if (place.feed === uid) store.openFeeds(null);
    },
  });
  // "Show it" after saving a post: the whole library, with the editor on the new bookmark.
  const showSavedBookmark = (id: number) => {
    closeEditor();
    notices.setNotice(null);
    store.switchMode("bookmarks");
    store.navigate({});
    (commands.getBookmarks({}, { id, limit: 1 }) as Promise<{ items?: Bookmark[] }>).then(
      (page) => page.items?.[0] && openEditor(page.items[0]),
      (failure: unknown) => notices.sayAlert(errorText(failure)),
    );
  };
  const openPlace = (place: Place) => {
    switch (place) {
      case "all":
        return store.navigate({});
      case "inbox":
        return store.openInbox();
      case "favorites":
        return store.navigate({ onlyFavorites: true });
      case "reading":
        return store.navigate({ onlyReading: true });
      case "offline":
        return store.navigate({ onlyOffline: true });
      case "trash":
        return store.navigate({ onlyTrash: true });
      case "duplicates":
        return store.openDuplicates();
      case "links":
        return store.openLinks();
    }
  };

  // ---- Page-wide keys: search, new link, undo, closing the editor column ------------------------
  const bulkBusy = useRef(false);
  const [bulkRunning, setBulkRunning] = useState(false);
  const arrowHook = useRef<ArrowHook | undefined>(undefined);
  const runBulk = useCallback(
    async (ids: readonly number[], change: BulkChange) => {
      bulkBusy.current = true;
      setBulkRunning(true);
      try {
        await actions.runBulk(ids, change);
      } finally {
        bulkBusy.current = false;
        setBulkRunning(false);
      }
    },
    [actions],
  );
  // ---- Dragging bookmarks onto the sidebar, and new collections made from the selection --------
  const [naming, setNaming] = useState<{ ids: number[]; name: string; colour: string } | null>(null);
  const newCollectionFrom = useCallback(
    async (ids: number[]) => {
      try {
        const next = await commands.nextCollectionId();
        const chosen = data.getSnapshot().bookmarks.filter((bookmark) => ids.includes(bookmark.id));
        const name = commonDomainOrTag(chosen) ?? t("selection.newCollectionName");
        setNaming({ ids, name, colour: collectionColour({ id: next, color: null }) });
        if (narrow) store.setSurface("selectionCollection");
      } catch (failure) {
        notices.sayAlert(errorText(failure));
      }
    },
    [data, narrow, notices, store, t],
  );
  const onDrop = useCallback(
    (target: DropTarget, ids: number[]) => {
      switch (target.kind) {
        case "collection":
          return void runBulk(ids, { action: "move", collection_id: target.id });
        case "tag":
          return void runBulk(ids, { action: "tag", name: target.name });
        case "trash":
          return void runBulk(ids, { action: "trash" });
        case "favorites":
          return void runBulk(ids, { action: "favorite", favorite: true });
        case "reading":
          return void runBulk(ids, { action: "reading", reading: true });
        case "new":
          return void newCollectionFrom(ids);
        case "bundle": {
          const loaded = data.getSnapshot().bookmarks;
          const chosen = ids.map((id) => loaded.find((bookmark) => bookmark.id === id)).filter((bookmark): bookmark is Bookmark => bookmark !== undefined);
          const at = lastDrag.current;
          return addToBundle.current(chosen, at ? { x: at.x, y: at.y } : { x: window.innerWidth - 80, y: window.innerHeight - 60 });
        }
      }
    },
    [runBulk, newCollectionFrom, data],
  );
  const addToBundle = useRef<(bookmarks: Bookmark[], at: { x: number; y: number }) => void>(() => undefined);
  const lastDrag = useRef<{ x: number; y: number } | null>(null);
  const { drag, start: dragStart } = useBookmarkDrag(onDrop);
  if (drag) lastDrag.current = { x: drag.x, y: drag.y };

  const live = useRef({ nav, editor, wide, confirmation });
  live.current = { nav, editor, wide, confirmation };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.isComposing || event.keyCode === 229) return;
      const state = live.current;
      const ctrl = event.ctrlKey || event.metaKey;
      // Reading mode covers the page as a dialog would.
      const modalOpen = document.querySelector("dialog[open], .nt-reading") !== null;
      const menuOpen = document.querySelector("[role=menu]") !== null;
      if (ctrl && isKey(event, "k")) {
        event.preventDefault();
        if (state.nav.mode !== "bookmarks" || state.nav.page !== "library" || state.nav.triage) store.switchMode("bookmarks");
        if (state.nav.page !== "library") store.navigate(state.nav.filters);
        let tries = 0;
        const focus = () => {
          if (searchRef.current) searchRef.current.focus();
          else if (tries++ < 5) requestAnimationFrame(focus);
        };
        focus();
        return;
      }
      if (ctrl && !event.shiftKey && !event.altKey && (event.key.toLowerCase() === "q" || event.code === "KeyQ")) {
        if (platform.capabilities.quit && desktopSet) {
          event.preventDefault();
          desktopSet.quitApp().catch(() => {});
        }
        return;
      }
      if (ctrl && isKey(event, "n")) {
        if (modalOpen) return;
        event.preventDefault();
        store.setSurface(state.nav.mode === "feeds" ? "follow" : "add");
        return;
      }
      if (ctrl && !event.shiftKey && !event.altKey && (event.key === "1" || event.key === "2" || event.code === "Digit1" || event.code === "Digit2")) {
        if (inTextField(event.target) || modalOpen) return;
        event.preventDefault();
        store.switchMode(event.key === "2" || event.code === "Digit2" ? "feeds" : "bookmarks");
        return;
      }
      if (event.key === "Escape" && state.wide && state.editor && !modalOpen && !menuOpen) {
        event.preventDefault();
        closeEditor();
        return;
      }
      if (ctrl && !event.shiftKey && isKey(event, "z")) {
        if (inTextField(event.target) || state.editor || state.nav.triage || modalOpen || menuOpen) return;
        event.preventDefault();
        void actions.undo(null);
        return;
      }
      // The library's selection keys: only on the library page with nothing over it.
      const libraryPage = state.nav.page === "library" && !state.nav.triage;
      const overlay = Boolean(state.editor) || Boolean(state.nav.triage) || modalOpen || menuOpen;
      if (!libraryPage || overlay) return;
      const text = inTextField(event.target);
      const selected = [...selection.ids];
      const inTrash = state.nav.filters.onlyTrash;
      if (ctrl && !event.shiftKey && isKey(event, "a")) {
        if (text) return;
        event.preventDefault();
        selection.selectAll().catch((failure: unknown) => notices.sayAlert(errorText(failure)));
        return;
      }
      if (event.key === "Escape" && selected.length > 0) {
        event.preventDefault();
        selection.clear();
        return;
      }
      if (!text && isArrowKey(event.key) && !ctrl && !event.altKey && !event.defaultPrevented && arrowHook.current) {
        const target = event.target as HTMLElement | null;
        const inView = !target || target === document.body || target.closest(".nt-library") !== null;
        if (!inView) return;
        const focused = target?.closest<HTMLElement>(".nt-library [data-id]")?.dataset.id;
        const current = focused !== undefined ? Number(focused) : selection.last !== null && selection.ids.has(selection.last) ? selection.last : null;
        const next = arrowHook.current(event.key, current);
        if (!next) return;
        event.preventDefault();
        if (event.shiftKey) selection.range(next.id, data.getSnapshot().bookmarks.map((b) => b.id));
        else selection.only(next.id);
        return;
      }
      if (text || event.repeat || bulkBusy.current) return;
      if (isDeleteKey(event) && selected.length > 0) {
        event.preventDefault();
        if (inTrash) setConfirmation({ kind: "deleteSelected", ids: selected });
        else void runBulk(selected, { action: "trash" });
        return;
      }
      if (event.key.toLowerCase() === "r" && !ctrl && !event.altKey && !inTrash && selected.length > 0) {
        event.preventDefault();
        void runBulk(selected, { action: "reading", reading: !state.nav.filters.onlyReading });
        return;
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [store, actions, closeEditor, selection, runBulk, notices.sayAlert, data]);

  // ---- Links and files from other programs ------------------------------------------------------
  const drops = useWindowDrops({
    nav,
    editorOpen: editor !== null,
    collectionName: openCollection?.item.name ?? null,
    saveLink: actions.saveLink,
    setNotice: notices.setNotice,
    announce: notices.setAnnouncement,
    openFile: (surface, name, content) => store.setSurface(surface, { name, content, surface }),
  });

  // ---- List files handed over by the system or dropped: one at a time -------------------------
  const listRequest = useSyncExternalStore(openRequests.subscribe, openRequests.current, openRequests.current);
  useEffect(() => {
    if (!bridgePresent) return;
    return listenForOpenRequests(openRequests, () => notices.sayAlert(t("add.dropImportBusy")), {
      listen: (event, handler) => listen(event, handler),
      take: () => commands.takePendingOpens(),
    });
  }, [notices.sayAlert, t]);
  useEffect(() => {
    commands.setListOpen(listRequest !== null).catch(() => undefined);
  }, [listRequest]);
  const setListBusy = useCallback((busy: boolean) => openRequests.setBusy(busy), []);
  // Another surface opened over a list request that is not busy drops it; a busy one is kept
  // and stays in front.
  const listBusy = useSyncExternalStore(openRequests.subscribe, openRequests.busy, openRequests.busy);
  useEffect(() => {
    if (nav.surface !== null && openRequests.current() !== null && !openRequests.busy()) openRequests.done();
  }, [nav.surface]);

  // ---- The library's own state: damaged (changes are not saved), or an older one moved aside --
  // The gate's status is the one the library opened with; without a gate it is asked for.
  const opened = useContext(OpenedLibrary);
  const [status, setStatus] = useState<{ damaged: boolean; movedAside: string | null }>(() => readyStatus(opened) ?? { damaged: false, movedAside: null });
  useEffect(() => {
    const take = (payload: unknown) => {
      const ready = readyStatus(payload);
      if (ready) setStatus(ready);
    };
    const unlisten = listen("library-status", take);
    if (!opened) commands.getLibraryStatus().then(take, () => {});
    return unlisten;
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  // Closing the window keeps the application running: the window says so when asked to.
  useEffect(() => listen("close-to-background", () => store.setSurface("background")), [store]);

  const tagSuggestions = useMemo(() => library.tags.map((tag, index) => ({ id: index, name: tag.name, count: tag.count })), [library.tags]);
  const refreshPreviews = async (ids: number[]) => {
    try {
      const answer = (await commands.startPreviewRefresh(ids)) as { started?: boolean; done?: number; total?: number } | null;
      if (answer && answer.started === false) notices.setNotice({ text: t("notice.previewsAlready", { done: answer.done ?? 0, total: answer.total ?? 0 }) });
      else notices.setNotice({ text: t("notice.previewsStarted") });
    } catch (failure) {
      notices.sayAlert(errorText(failure));
    }
  };

  // ---- The list bundle ---------------------------------------------------------------------------
  const bundleView: BundleView = (() => {
    if (nav.page === "feeds") return feedsView(feedList.feeds, nav.feedPlace.today ? null : nav.feedPlace.feed);
    if (nav.page !== "library" || nav.triage || filters.onlyTrash) return null;
    const switched = filters.onlyInbox || filters.onlyFavorites || filters.onlyReading || filters.onlyOffline || filters.onlyFeed;
    const plain = filters.search.trim() === "" && filters.domain === null;
    if (plain && filters.tag !== null && filters.collectionId === null && !switched) return { kind: "tag", name: filters.tag, count: library.tags.find((tag) => tag.name === filters.tag)?.count ?? 0 };
    if (plain && filters.tag === null && openCollection && !switched)
      return { kind: "collection", id: openCollection.item.id, name: openCollection.item.name, count: filters.onlyCollection ? openCollection.item.count : openCollection.total, withChildren: !filters.onlyCollection };
    return { kind: "links", name: filters.tag !== null && !switched && filters.collectionId === null && plain ? filters.tag : heading.title, filters: queryFilters(filters) };
  })();
  const bundleBar = useBundleBar({
    page: nav.page === "feeds" ? "feeds" : "library",
    view: bundleView,
    bookmarkDrag: drag ? { ids: drag.ids, x: drag.x, y: drag.y, over: drag.target?.kind === "bundle" } : null,
    raised: selection.ids.size > 0 && nav.page === "library" && !nav.triage,
    setNotice: notices.setNotice,
    announce: notices.setAnnouncement,
  });
  addToBundle.current = (bookmarks, at) => bundleBar.addBookmarks(bookmarks as unknown as BundleBookmark[], at);

  // ---- More menu --------------------------------------------------------------------------------
  const exportLibrary = async (format: "html" | "json" | "csv", ids?: number[]) => {
    const columns =
      format === "csv"
        ? Object.fromEntries(["title", "url", "domain", "collection", "tags", "notes", "favorite", "inbox", "saved"].map((key) => [key, t(`export.columns.${key}`)]))
        : undefined;
    const retry = () => void exportLibrary(format, ids);
    try {
      const outcome = (await commands.exportLibrary(format, columns, ids)) as { outcome: string; file_name?: string; count?: number; folder?: string; problem?: string; detail?: string };
      if (outcome.outcome === "cancelled") return;
      if (outcome.outcome === "saved") {
        notices.setNotice({ text: t("export.saved", { count: outcome.count ?? 0, name: outcome.file_name ?? "" }), long: true });
        return;
      }
      const key = { disk_full: "export.diskFull", no_permission: "export.noPermission", in_use: "export.inUse" }[outcome.problem ?? ""] ?? "export.other";
      notices.setNotice({ text: t(key, { name: outcome.file_name ?? "", folder: outcome.folder ?? "", detail: outcome.detail ?? "" }), alert: true, retry });
    } catch (failure) {
      notices.setNotice({ text: errorText(failure), alert: true, retry });
    }
  };
  const moreEntries: MenuEntry[] = [
    {
      label: t("bundle.share"),
      count: bundle.get().sections.reduce((sum, section) => sum + section.entries.length, 0),
      action: () => {
        bundle.setHidden(false);
        bundle.setOpen(true);
      },
    },
    { kind: "separator" },
    { kind: "heading", label: t("more.import") },
    { label: t("more.importFile"), hint: t("more.importFileHint"), action: () => store.setSurface("importFile") },
    { kind: "separator" },
    { kind: "heading", label: t("more.export") },
    { label: t("more.exportHtml"), action: () => void exportLibrary("html") },
    { label: t("more.exportJson"), action: () => void exportLibrary("json") },
    { label: t("more.exportCsv"), action: () => void exportLibrary("csv") },
    { kind: "separator" },
    { kind: "heading", label: t("more.cleanUp") },
    { label: t("more.duplicates"), count: counts.duplicates, action: () => store.openDuplicates() },
    { label: t("more.links"), count: counts.links, action: () => store.openLinks() },
  ];

  // ---- Notice -----------------------------------------------------------------------------------
  const notice = notices.notice;
  const noticeAction = (shown: Notice) => {
    if (shown.glass) {
      return (
        <>
          {shown.show ? (
            <Button small look="ghost" onClick={shown.show}>
              {t("add.show")}
            </Button>
          ) : null}
          {shown.undo ? (
            <Button small look="ghost" onClick={shown.undo}>
              {t("notice.undo")}
            </Button>
          ) : null}
        </>
      );
    }
    if (shown.undo)
      return (
        <Button small look="ghost" onClick={shown.undo}>
          {t("notice.undo")} <KeyCap>{ctrlKeyText("Z")}</KeyCap>
        </Button>
      );
    if (shown.show)
      return (
        <Button small look="ghost" onClick={shown.show}>
          {t("export.show")}
        </Button>
      );
    if (shown.alert || shown.long)
      return (
        <>
          {shown.retry ? (
            <Button
              small
              look="ghost"
              onClick={() => {
                const retry = shown.retry!;
                notices.setNotice(null);
                retry();
              }}
            >
              {t("common.retry")}
            </Button>
          ) : null}
          <IconButton label={t("common.close")} size={26} onClick={() => notices.setNotice(null)}>
            <X size={14} aria-hidden />
          </IconButton>
        </>
      );
    return null;
  };
  // While the selection bar is up the notice docks above it instead of floating over its
  // buttons.
  const selecting = useSyncExternalStore(
    (listener) => selection.subscribe(listener),
    () => selection.ids.size > 0,
  );
  const barShown = selecting && nav.page === "library" && !nav.triage;
  const noticeToast = (docked: boolean) =>
    notice ? <Toast key={notice.text} docked={docked} notice={notice} text={notice.text} tone={notice.alert ? "alert" : "status"} glass={notice.glass} action={noticeAction(notice)} /> : null;

  // ---- Confirmations ----------------------------------------------------------------------------
  let confirmDialog: ReactNode = null;
  if (confirmation?.kind === "deleteCollection") {
    const node = findNode(nodes, confirmation.collection.id);
    const children = node ? node.children.map((child) => child.item.name) : [];
    confirmDialog = (
      <ConfirmDialog
        title={t("confirm.deleteCollection")}
        text={t("confirm.deleteCollectionText", { name: confirmation.collection.name })}
        more={deleteCollectionChildText(children)}
        confirmLabel={t("confirm.delete")}
        onClose={() => setConfirmation(null)}
        onConfirm={async () => {
          await actions.deleteCollection(confirmation.collection);
          if (filters.collectionId === confirmation.collection.id) store.navigate({});
          setConfirmation(null);
        }}
      />
    );
  } else if (confirmation?.kind === "emptyTrash") {
    confirmDialog = (
      <ConfirmDialog
        title={t("confirm.emptyTrash")}
        text={t("confirm.emptyTrashText", { count: counts.trash })}
        confirmLabel={t("confirm.deleteForeverButton")}
        onClose={() => setConfirmation(null)}
        onConfirm={async () => {
          await actions.emptyTrash();
          setConfirmation(null);
        }}
      />
    );
  } else if (confirmation?.kind === "deleteSelected") {
    confirmDialog = (
      <ConfirmDialog
        title={t("confirm.emptyTrash")}
        text={t("confirm.emptyTrashText", { count: confirmation.ids.length })}
        confirmLabel={t("confirm.deleteForeverButton")}
        onClose={() => setConfirmation(null)}
        onConfirm={async () => {
          await actions.deleteSelectedForever(confirmation.ids);
          setConfirmation(null);
        }}
      />
    );
  } else if (confirmation?.kind === "deleteForever") {
    confirmDialog = (
      <ConfirmDialog
        title={t("confirm.deleteForever")}
        text={t("confirm.deleteForeverText", { title: deleteForeverTitle(confirmation.bookmark) })}
        confirmLabel={t("confirm.deleteForeverButton")}
        onClose={() => setConfirmation(null)}
        onConfirm={async () => {
          await actions.deleteForever(confirmation.bookmark);
          setConfirmation(null);
        }}
      />
    );
  }

  // ---- Editor -----------------------------------------------------------------------------------
  const editorPanel = editor ? (
    <EditorPanel
      key={editor.session}
      bookmark={editor.bookmark}
      fieldRequest={editor.request}
      collections={collections}
      onSave={async (changes) => {
        const session = editor.session;
        if (editor.triage) await editor.triage.save(changes);
        else await actions.saveEdit(editor.bookmark, changes);
        // Only after a save that succeeded, and only if no newer editor was opened meanwhile.
        if (editorRef.current?.session === session) closeEditor();
      }}
      onOpen={(url) => void commands.openUrlExternal(url).catch((failure: unknown) => notices.sayAlert(errorText(failure)))}
      onDelete={(bookmark) => {
        if (editor.triage) {
          closeEditor();
          editor.triage.trash();
        } else void actions.trash(bookmark);
      }}
      onCancel={closeEditor}
      picture={<PreviewPicture bookmark={editor.bookmark} small />}
      siteIcon={<SiteIcon bookmark={editor.bookmark} />}
    />
  ) : null;

  const libraryPage = (
    <div className="nt-library-page">
      <Toolbar
        title={heading.title}
        count={countText}
        search={filters.search}
        onSearch={(search, at) => {
          data.searchTyped(at);
          store.changeFilters({ search });
        }}
        searchRef={searchRef}
        sort={nav.sort}
        onSort={(sort) => store.setSort(sort)}
        showSort={!filters.onlyTrash && !filters.onlyReading}
        view={nav.view}
        onView={(view) => store.setView(view)}
        narrow={narrow}
        moreEntries={moreEntries}
        readingMode={{ ref: reading.readingButton, open: () => reading.openReading(null) }}
      />
      {status.damaged ? (
        <Banner
          text={
            <>
              {t("library.damaged")} <HelpLink topic="libraryMessages" onFailure={notices.sayAlert} />
            </>
          }
          action={
            <>
              <Button small look="on-danger" onClick={() => store.setSurface("backup")}>
                {t("library.restore")}
              </Button>
              {platform.capabilities.file_manager && desktopSet ? (
                <Button small look="on-danger" onClick={() => desktopSet!.revealLibraryPlace("backups").catch((failure: unknown) => notices.sayAlert(errorText(failure)))}>
                  {t("library.openBackups")}
                </Button>
              ) : null}
            </>
          }
        />
      ) : null}
      {section === "inbox" && counts.inbox > 0 && !nav.triage ? (
        <Banner
          tone="accent"
          label={t("inbox.bannerLabel")}
          icon={
            <span className="nt-inbox-thumbs" aria-hidden>
              {inboxThumbs.map((bookmark) => (
                <span key={bookmark.id} className="nt-inbox-thumb">
                  <PreviewPicture bookmark={bookmark} small />
                </span>
              ))}
            </span>
          }
          text={
            <>
              <strong>{t("inbox.banner", { count: counts.inbox })}</strong> {inboxText(counts)}
            </>
          }
          action={
            <Button small look="primary" onClick={() => store.openTriage(counts.inbox)}>
              {t("inbox.sort")}
            </Button>
          }
        />
      ) : null}
      {library.error ? (
        <Banner
          text={library.error}
          action={
            <Button
              small
              look="on-danger"
              onClick={() => {
                library.refresh();
                library.refreshCatalog();
              }}
            >
              {t("common.retry")}
            </Button>
          }
        />
      ) : null}
      <LiveLibraryScreen
        app={store}
        source={data}
        selection={selection}
        actions={cardActions}
        narrow={narrow}
        compact={narrow || (wide && editor !== null)}
        onEmptyTrash={() => setConfirmation({ kind: "emptyTrash" })}
        setArrowHook={(hook) => (arrowHook.current = hook)}
        dragStart={dragStart}
        dragging={drag !== null}
        canConnect={platform.capabilities.browser_capture}
        onEmptyAction={(action) => {
          if (action === "add") store.setSurface("add");
          else if (action === "import") store.setSurface("import");
          else if (action === "connect") store.setSurface("connect");
          else store.switchMode("feeds");
        }}
      />
      {!nav.triage ? bundleBar.bar : null}
      {!nav.triage ? (
        <SelectionBar
          selection={selection}
          narrowed={narrowed}
          inTrash={filters.onlyTrash}
          inReading={filters.onlyReading}
          busy={bulkRunning}
          dragging={drag !== null}
          collections={collections}
          tags={tagSuggestions}
          notice={barShown ? noticeToast(true) : null}
          actions={{
            move: (collectionId) => void runBulk([...selection.ids], { action: "move", collection_id: collectionId }),
            newCollection: () => void newCollectionFrom([...selection.ids]),
            tag: (name) => void runBulk([...selection.ids], { action: "tag", name }),
            favorite: (on) => void runBulk([...selection.ids], { action: "favorite", favorite: on }),
            reading: (on) => void runBulk([...selection.ids], { action: "reading", reading: on }),
            refresh: () => void refreshPreviews([...selection.ids]),
            export: (format) => void exportLibrary(format, [...selection.ids]),
            restore: () => void runBulk([...selection.ids], { action: "restore" }),
            deleteForever: () => setConfirmation({ kind: "deleteSelected", ids: [...selection.ids] }),
            trash: () => void runBulk([...selection.ids], { action: "trash" }),
          }}
        />
      ) : null}
    </div>
  );

  let main: ReactNode;
  if (nav.page === "settings")
    main = (
      <SettingsPage
        store={store}
        notices={notices}
        desktop={desktopStatus}
        sync={syncStatus}
        count={counts.total}
        slots={{
          general: <UpdateSettingsRow status={desktopStatus.update} openDialog={() => store.setSurface("update")} onFailure={notices.sayAlert} />,
          backups: <SyncSettingsRow status={syncStatus as SyncRecord | null} open={() => store.setSurface("sync")} />,
        }}
      />
    );
  else if (nav.page === "library" && nav.triage)
    main = (
      <TriageView
        collections={collections}
        blocked={editor !== null || nav.surface !== null || confirmation !== null}
        notify={notices.setNotice}
        openUrl={(url) => void commands.openUrlExternal(url).catch((failure: unknown) => notices.sayAlert(errorText(failure)))}
        edit={(bookmark, flow) => openEditor(bookmark, undefined, flow)}
        finish={() => {
          notices.setNotice(null);
          store.finishTriage();
        }}
        toLibrary={() => {
          notices.setNotice(null);
          store.finishTriage();
        }}
      />
    );
  else if (nav.page === "library") main = libraryPage;
  else if (nav.page === "duplicates") main = <DuplicatesPage collections={collections} notify={notices.setNotice} undoing={actions.undoing} />;
  else if (nav.page === "links") main = <LinkCheckPage collections={collections} notify={notices.setNotice} undoing={actions.undoing} runBulk={actions.runBulk} />;
  else if (nav.page === "feeds")
    main = (
      <FeedsPage
        feeds={feedList.feeds}
        refreshing={feedList.refreshing}
        place={nav.feedPlace}
        selectPost={(id) => store.selectFeedItem(id)}
        openFeed={(uid) => store.openFeeds(uid)}
        narrow={narrow}
        blocked={editor !== null || nav.surface !== null || confirmation !== null}
        setNotice={notices.setNotice}
        undo={(command) => void actions.undo(command)}
        followSite={() => store.setSurface("follow")}
        showBookmark={showSavedBookmark}
        openUrl={(url) => void actions.open(url)}
        footer={bundleBar.bar}
      />
    );
  else main = null;

  const [inboxHiddenAt, setInboxHiddenAt] = useState(() => readPref("inboxBannerHidden"));
  const [importOffer, setImportOffer] = useState(() => readPref("importBanner") === "show");
  useEffect(() => {
    if (library.firstRun) setImportOffer(readPref("importBanner") === "show");
  }, [library.firstRun]);
  const hideInbox = () => {
    if (!counts.inbox_newest) return;
    writePref("inboxBannerHidden", counts.inbox_newest);
    setInboxHiddenAt(counts.inbox_newest);
  };
  const endImportOffer = () => {
    writePref("importBanner", "done");
    setImportOffer(false);
  };
  const tracker = useJobTracker();
  const jobs = {
    run: tracker.run,
    resultShown: tracker.resultShown,
    handedOff: tracker.handedOff,
    stop: () => void tracker.stop().catch((failure: unknown) => notices.sayAlert(errorText(failure))),
    dismiss: () => tracker.dismiss(),
    openLinks: () => {
      closeEditor();
      store.openLinks();
    },
    dismissHandedOff: () => tracker.dismissHandedOff(),
  };
  useLinkCheckCounts(library.refreshCatalog);
  useLinkCheckEnds(nav.page === "links", (count) =>
    notices.setNotice({ text: t("links.finished", { count }), long: true, show: () => store.openLinks() }),
  );
  const items = [
    ...notificationItems({
      jobs,
      counts,
      importOffer,
      inboxThumbs: inboxThumbs.map((bookmark) => <PreviewPicture key={bookmark.id} bookmark={bookmark} small />),
      ...(inboxHiddenAt !== undefined ? { inboxHiddenAt } : {}),
      startTriage: () => {
        closeEditor();
        notices.setNotice(null);
        store.openTriage(counts.inbox);
      },
      hideInbox,
      openImport: () => store.setSurface("import"),
      endImportOffer,
      capture: platform.capabilities.browser_capture ? (desktopStatus.capture as CaptureStatus | null) : null,
      openSettings: () => store.openSettings(),
    }),
    ...feedNotificationItems(feedList.feeds, {
      openFeeds: (uid) => {
        closeEditor();
        store.openFeeds(uid);
      },
      unfollow: (feed) =>
        void commands.unsubscribeFeed(feed.uid).then(
          () => {
            if (store.getSnapshot().feedPlace.feed === feed.uid) store.openFeeds(null);
            notices.setNotice({ text: t("feeds.notice.unfollowed", { name: feedDisplayName(feed) }) });
          },
          (failure: unknown) => notices.sayAlert(errorText(failure)),
        ),
    }),
  ];
  const bell = (
    <NotificationsBell
      items={items}
      place={narrow ? "right" : "below"}
      onClearAll={() => {
        if (counts.inbox > 0) hideInbox();
        endImportOffer();
        if (tracker.resultShown) tracker.dismiss();
        tracker.dismissHandedOff();
      }}
    />
  );

  const surface = nav.surface;
  const closeSurface = () => store.setSurface(null);
  // A surface this layout draws no dialog for would hold the keyboard with nothing on screen
  // (triage and the page keys stand aside while a surface is open): it is dropped at once.
  // A pairing code on the main computer, or a request to become main, opens the sync dialog
  // once per request unless another dialog or a list request is showing.
  const attention = attentionKey(syncStatus as SyncRecord | null);
  const attended = useRef<string | null>(null);
  useEffect(() => {
    if (attention === null || attended.current === attention) return;
    if (surface !== null && surface !== "sync") return;
    if (listRequest !== null) return;
    attended.current = attention;
    store.setSurface("sync");
  }, [attention, surface, listRequest, store]);
  const offer = updateOffer(desktopStatus.update);
  const drawn =
    surface === null ||
    (surface === "update" && offer !== undefined && desktopSet !== undefined) ||
    (surface === "sync" && syncStatus !== null) ||
    (DRAWN_SURFACES.has(surface) && ((surface !== "background" && surface !== "assistant") || desktopSet !== undefined) && (surface !== "selectionCollection" || naming !== null));
  useEffect(() => {
    if (!drawn) store.setSurface(null);
  }, [drawn, store]);

  return (
    <>
    <div className="nt-frame" data-ready="" inert={reading.mode !== null} data-covered={covered ? "" : undefined}>
      <Sidebar
        strip={narrow}
        drop={drag ? { target: drag.target } : null}
        naming={
          naming && !narrow
            ? {
                name: naming.name,
                colour: naming.colour,
                count: naming.ids.length,
                create: (name) => {
                  const ids = naming.ids;
                  setNaming(null);
                  void runBulk(ids, { action: "new_collection", name });
                },
                cancel: () => setNaming(null),
              }
            : null
        }
        bell={bell}
        mode={nav.mode}
        onMode={(mode) => {
          closeEditor();
          store.switchMode(mode);
        }}
        counts={counts}
        feedsSide={{ feeds: feedList.feeds, saved: counts.feed, current: feedPlace, open: openFeedPlace, follow: () => store.setSurface("follow"), menu: feedMenu.entries }}
        collections={collections}
        tags={library.tags}
        currentPlace={currentPlace}
        currentCollection={nav.page === "library" ? filters.collectionId : null}
        currentTag={filters.tag}
        onPlace={openPlace}
        onTag={(tag) => store.changeFilters({ tag })}
        onNewLink={() => store.setSurface("add")}
        onNewCollection={() => {
          setNewInside(null);
          store.setSurface("collection");
        }}
        onSettings={() => store.openSettings()}
        settingsOpen={nav.page === "settings"}
        foot={(strip) => (
          <>
            <UpdateRow status={desktopStatus.update} strip={strip} onOpen={() => store.setSurface("update")} />
            {platform.capabilities.browser_capture && desktopSet ? <BrowserRow status={desktopStatus.capture as CaptureStatus | null} strip={strip} onOpen={() => store.setSurface("connect")} /> : null}
          </>
        )}
        tree={{
          open: (id) => store.navigate({ collectionId: id }),
          move: library.moveCollection,
          rename: library.renameCollection,
          style: library.styleCollection,
          newInside: (parent) => {
            setNewInside(parent);
            store.setSurface("collection");
          },
          remove: (collection) => setConfirmation({ kind: "deleteCollection", collection }),
          announce: notices.setAnnouncement,
          alert: notices.sayAlert,
        }}
      />
      <div className="nt-column">
        <WindowBar />
        <div className="nt-main-row">
          <main ref={drops.region} className="nt-main">
            {main}
          </main>
          {editor && wide ? (
            <section className="nt-editor-column" aria-label={t("editor.label")}>
              <div className="nt-editor-head">
                <h2>{t("editor.label")}</h2>
                <KeyCap>Esc</KeyCap>
                <IconButton label={t("editor.close")} onClick={closeEditor}>
                  <X size={16} aria-hidden />
                </IconButton>
              </div>
              {editorPanel}
            </section>
          ) : null}
        </div>
      </div>
      {editor && !wide ? (
        <Dialog title={t("editor.label")} drawer onClose={closeEditor}>
          {editorPanel}
        </Dialog>
      ) : null}
      {surface === "add" || surface === "follow" ? (
        <AddLinkDialog
          key={surface}
          follow={surface === "follow"}
          collections={collections}
          destination={destination}
          openCollectionId={filters.collectionId}
          // The dialog closes itself once the save (and any follow) is done.
          onSave={(record) => actions.saveLink(record)}
          onShow={(bookmark: KnownBookmark) => {
            closeSurface();
            openEditor(bookmark as Bookmark);
          }}
          onShowFeed={(uid) => {
            closeSurface();
            closeEditor();
            store.openFeeds(uid);
          }}
          onClose={closeSurface}
        />
      ) : null}
      {surface === "collection" ? (
        <NewCollectionDialog
          title={newInside ? t("collection.titleInside", { name: newInside.name }) : undefined}
          onClose={closeSurface}
          onCreate={async (name) => {
            await actions.createCollection(name, newInside?.id ?? null);
            closeSurface();
          }}
        />
      ) : null}
      {surface === "selectionCollection" && naming ? (
        <NewCollectionDialog
          initialName={naming.name}
          onClose={() => {
            setNaming(null);
            closeSurface();
          }}
          onCreate={async (name) => {
            const ids = naming.ids;
            setNaming(null);
            closeSurface();
            await runBulk(ids, { action: "new_collection", name });
          }}
        />
      ) : null}
      {surface === "import" || surface === "importFeeds" || surface === "importFile" ? (
        <ImportDialog
          key={nav.droppedFile?.name ?? surface}
          kind={surface === "importFeeds" ? "feeds" : surface === "importFile" ? "any" : "bookmarks"}
          file={nav.droppedFile}
          importBookmarks={async (content, toInbox) => {
            const report = (await commands.importHtmlBookmarks(content, toInbox)) as BookmarkReport;
            endImportOffer();
            library.refresh();
            library.refreshCatalog();
            return report;
          }}
          openInbox={() => store.openInbox()}
          handList={(name, text) => {
            closeSurface();
            if (!openRequests.push({ kind: "ntac", name, text })) notices.sayAlert(t("add.dropImportBusy"));
          }}
          handRestore={(name, content) => store.setSurface("restore", { name, content, surface: "restore" })}
          onClose={closeSurface}
        />
      ) : null}
      {surface === "background" && desktopSet ? <BackgroundDialog onClose={closeSurface} /> : null}
      {surface === "connect" ? <ConnectBrowserDialog status={desktopStatus.capture as CaptureStatus | null} onClose={closeSurface} onFailure={() => undefined} /> : null}
      {surface === "assistant" && desktopSet ? <AssistantDialog onClose={closeSurface} notify={notices.setNotice} /> : null}
      {surface === "feedback" ? <FeedbackDialog onClose={closeSurface} /> : null}
      {surface === "signIn" ? <SignInDialog onClose={closeSurface} /> : null}
      {surface === "deleteAccount" ? <DeleteAccountSurface onClose={closeSurface} /> : null}
      {surface === "sync" && syncStatus ? (
        <SyncDialog
          status={syncStatus as SyncRecord}
          replace={syncKeeper.replace}
          onClose={closeSurface}
          copyText={(text) => copyArriving(text).then(() => notices.setNotice({ text: t("notice.copied") }))}
          openAddress={(url) => void commands.openUrlExternal(url).catch((failure: unknown) => notices.sayAlert(errorText(failure)))}
          openUpdate={() => (offer ? store.setSurface("update") : store.openSettings())}
          openSignIn={() => store.setSurface("signIn")}
          version={desktopStatus.version ?? ""}
        />
      ) : null}
      {surface === "update" && offer && desktopSet ? (
        <UpdateDialog
          status={offer}
          current={desktopStatus.version ?? ""}
          linux={desktopStatus.linux}
          onClose={closeSurface}
          install={() => void desktopSet!.installUpdate().catch((failure: unknown) => notices.sayAlert(errorText(failure)))}
          cancel={() => void desktopSet!.cancelUpdate().catch((failure: unknown) => notices.sayAlert(errorText(failure)))}
          open={(url) => void commands.openUrlExternal(url).catch((failure: unknown) => notices.sayAlert(errorText(failure)))}
          onFailure={notices.sayAlert}
        />
      ) : null}
      {surface === "backup" ? (
        <RestoreBackupDialog
          count={counts.total}
          onRestored={() => {
            library.refresh();
            library.refreshCatalog();
          }}
          onClose={closeSurface}
        />
      ) : null}
      {surface === "restore" ? (
        <RestoreDialog
          file={nav.droppedFile}
          restore={async (content, mode) => {
            const result = (await commands.restoreLibrary(content, mode)) as RestoreResult;
            library.refresh();
            library.refreshCatalog();
            return result;
          }}
          {...(platform.capabilities.file_manager && desktopSet
            ? { showBackups: () => void desktopSet!.revealLibraryPlace("backups").catch((failure: unknown) => notices.sayAlert(errorText(failure))) }
            : {})}
          onClose={closeSurface}
        />
      ) : null}
      {listRequest && (surface === null || listBusy) ? (
        <ListImportDialog
          key={openRequests.id()}
          request={listRequest}
          collections={collections}
          setBusy={setListBusy}
          onImported={() => {
            library.refresh();
            library.refreshCatalog();
          }}
          onShowCollection={(id) => store.navigate({ collectionId: id })}
          onCheckUpdates={() => store.openSettings()}
          onClose={() => openRequests.done()}
        />
      ) : null}
      {confirmDialog}
      {feedMenu.dialogs}
      {drops.veil && drops.area ? <DropVeil veil={drops.veil} area={drops.area} /> : null}
      {drag ? (
        <DragPicture
          bookmarks={drag.ids.map((id) => data.getSnapshot().bookmarks.find((bookmark) => bookmark.id === id)).filter((bookmark): bookmark is Bookmark => bookmark !== undefined)}
          hint={drag.target ? dropText(drag.target, drag.ids.length, collections) : null}
          x={drag.x}
          y={drag.y}
        />
      ) : null}
      <div className="nt-visually-hidden" aria-live="polite">
        {notices.announcement}
      </div>
      {!notice && status.movedAside ? (
        <Toast
          text={t("library.movedAside", { path: status.movedAside })}
          action={
            <Button small look="ghost" onClick={() => setStatus((before) => ({ ...before, movedAside: null }))}>
              {t("common.ok")}
            </Button>
          }
        />
      ) : null}
      {barShown || reading.mode ? null : noticeToast(false)}
    </div>
    {readerDrawn ? (
    <ReadingLayers
      reading={reading}
      data={data}
      sheetAllowed={nav.page === "library" && !nav.triage}
      narrow={narrow}
      section={{ name: heading.title, isReading: filters.onlyReading, available: !filters.onlyTrash }}
      open={(url) => void actions.open(url)}
      favorite={(bookmark) => void actions.favorite(bookmark)}
      markRead={(bookmark) => void actions.toggleState(bookmark, "read", true)}
      removeFromReading={(bookmark) => void actions.toggleState(bookmark, "reading", false)}
      covers={setCovered}
      shown={(id) => selection.ids.has(id) && selection.setLast(id)}
      notice={reading.mode ? noticeToast(false) : null}
      windowBar={<WindowBar />}
    />
    ) : null}
    </>
  );
}
