// The library pane as the layout mounts it: the scroll area with the collection strip, the
// filter chips and the Trash note above the view, or the skeleton or empty state in its place.

import "./library.css";
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { Inbox, Library, Search, Star, Trash2, BookOpen, HardDriveDownload, Rss, Folder, X } from "lucide-react";
import { firstScreenDrawn } from "../api/api";
import { laterViewsMayLoad } from "../ui/later";
import { translate, formatNumber } from "../i18n/i18n";
import { buildTree, findNode } from "../shared/tree";
import type { SelectionStore } from "../stores/selection";
import { Button } from "../ui/primitives";
import { sectionOf, useAppState, type AppState } from "./appState";
import { commandActions, type BookmarkActions, type SelectMode } from "./actions";
import { isGrouped, isNarrowed } from "./filters";
import { LibraryView, type ArrowHook } from "./LibraryView";
import { CollectionIcon } from "./pictures";
import type { LibraryData } from "./libraryData";
import { useLibraryList, type LibraryDataHook } from "./useLibraryData";
import type { Bookmark } from "./types";

export const SKELETON_DELAY_MS = 300;

export interface LibraryScreenProps {
  app: AppState;
  data: LibraryDataHook;
  selection: SelectionStore;
  actions?: Partial<BookmarkActions>;
  narrow?: boolean;
  compact?: boolean;
  setArrowHook?: (hook: ArrowHook | undefined) => void;
  fresh?: number | null;
  onEmptyTrash?: () => void;
  // The empty library's buttons. "Connect browser" is offered only where the page has a
  // browser connection to set up (`canConnect`): a button that opens nothing is not shown.
  onEmptyAction?: (action: "import" | "add" | "feeds" | "connect") => void;
  canConnect?: boolean;
  dragStart?: (ids: number[], event: PointerEvent) => void;
  dragging?: boolean;
}

export function LibraryScreen({ app, data, selection, actions: given, narrow = false, compact = false, setArrowHook, fresh, onEmptyTrash, onEmptyAction, canConnect = false, dragStart, dragging }: LibraryScreenProps) {
  const nav = useAppState(app);
  const [scroller, setScroller] = useState<HTMLDivElement | null>(null);
  const selected = useSyncExternalStore(
    (l) => selection.subscribe(l),
    () => selection.ids,
    () => selection.ids,
  );
  const order = useRef<readonly Bookmark[]>(data.bookmarks);
  order.current = data.bookmarks;

  const select = useCallback(
    (id: number, mode: SelectMode) => {
      if (mode === "only") selection.only(id);
      else if (mode === "toggle") selection.toggle(id);
      else selection.range(id, order.current.map((b) => b.id));
    },
    [selection],
  );
  const actions = useMemo(
    () =>
      commandActions({
        openLinks: nav.openLinks,
        filterDomain: (domain) => app.changeFilters({ domain }),
        filterTag: (tag) => app.changeFilters({ tag }),
        select,
        ...given,
      }),
    [app, given, nav.openLinks, select],
  );

  // New filters or order: back to the top. A reveal: the same.
  useEffect(() => {
    if (scroller) scroller.scrollTop = 0;
  }, [nav.scrollReset, scroller]);
  useEffect(() => data.data.onScrollToTop(() => scroller && (scroller.scrollTop = 0)), [data.data, scroller]);
  useEffect(() => {
    if (!scroller) return;
    data.data.readScrollTopFrom(() => scroller.scrollTop);
    return () => data.data.readScrollTopFrom(() => 0);
  }, [scroller, data.data]);

  const [skeleton, setSkeleton] = useState(false);
  useEffect(() => {
    if (!data.loading) {
      setSkeleton(false);
      return;
    }
    const timer = setTimeout(() => setSkeleton(true), SKELETON_DELAY_MS);
    return () => clearTimeout(timer);
  }, [data.loading]);

  useEffect(() => {
    if (data.loaded) {
      firstScreenDrawn();
      laterViewsMayLoad();
    }
  }, [data.loaded]);

  const filters = nav.filters;
  const tree = useMemo(() => buildTree(data.collections), [data.collections]);
  const openNode = filters.collectionId !== null ? findNode(tree, filters.collectionId) : undefined;
  const section = sectionOf(filters);
  const nothing = data.bookmarks.length === 0;

  return (
    <div ref={setScroller} className="nt-library-scroll" data-loaded={data.loaded ? "" : undefined} data-total={data.total}>
      {openNode && openNode.children.length > 0 && (
        <nav className="nt-strip" aria-label={translate("library.insideCollection", { name: openNode.item.name })}>
          {openNode.children.map((child) => (
            <button key={child.item.id} type="button" className="nt-strip-chip" onClick={() => app.navigate({ collectionId: child.item.id })}>
              <CollectionIcon collection={child.item} />
              <span className="nt-strip-name" dir="auto">
                {child.item.name}
              </span>
              <span className="nt-strip-count">{formatNumber(child.total)}</span>
            </button>
          ))}
          <label className="nt-strip-only">
            <input type="checkbox" checked={filters.onlyCollection} onChange={(e) => app.changeFilters({ onlyCollection: e.target.checked })} />
            {translate("library.onlyCollection")}
          </label>
        </nav>
      )}
      {(filters.domain !== null || filters.tag !== null || data.pendingCount > 0) && (
        <div className="nt-chips">
          {filters.domain !== null && (
            <button type="button" className="nt-chip" aria-label={translate("toolbar.clearDomain", { domain: filters.domain })} onClick={() => app.changeFilters({ domain: null })}>
              <span dir="auto">{translate("toolbar.domainChip", { domain: filters.domain })}</span>
              <X size={12} aria-hidden="true" />
            </button>
          )}
          {filters.tag !== null && (
            <button type="button" className="nt-chip" aria-label={translate("toolbar.clearTag", { tag: filters.tag })} onClick={() => app.changeFilters({ tag: null })}>
              <span dir="auto">#{filters.tag}</span>
              <X size={12} aria-hidden="true" />
            </button>
          )}
          {data.pendingCount > 0 && (
            <button type="button" className="nt-chip nt-chip-new" onClick={data.reveal}>
              {translate("library.newBookmarks", { count: data.pendingCount })}
            </button>
          )}
        </div>
      )}
      {filters.onlyTrash && !nothing && (
        <div className="nt-trash-note">
          <span>{translate("trash.note")}</span>
          <Button look="outline" onClick={onEmptyTrash}>
            {translate("trash.empty")}
          </Button>
        </div>
      )}
      {data.listError && !data.loading ? (
        <div className="nt-list-failed" role="alert">
          <p>{data.listError}</p>
          <Button look="outline" onClick={data.refresh}>
            {translate("common.retry")}
          </Button>
        </div>
      ) : nothing && data.loading ? (
        skeleton ? <Skeleton look={nav.view} /> : null
      ) : nothing && data.loaded ? (
        <EmptyState section={section} app={app} name={openNode?.item.name} onAction={onEmptyAction} canConnect={canConnect} />
      ) : (
        <LibraryView
          look={nav.view}
          bookmarks={data.bookmarks}
          collections={data.collections}
          actions={actions}
          narrow={narrow}
          compact={compact}
          scrollElement={scroller}
          dateGroups={data.dateGroups}
          grouped={isGrouped({ filters, sort: nav.sort })}
          hasMore={data.hasMore}
          loadingMore={data.loadingMore}
          loadMore={data.loadMore}
          selected={selected}
          select={(ids) => selection.update(ids)}
          clearSelection={() => selection.clear()}
          setArrowHook={setArrowHook}
          fresh={fresh}
          listEpoch={data.listEpoch}
          dragStart={dragStart}
          dragging={dragging}
        />
      )}
    </div>
  );
}

// The screen as the layout mounts it: it follows the data itself, so a new list redraws this
// pane and not the layout around it.
export function LiveLibraryScreen({ source, ...props }: Omit<LibraryScreenProps, "data"> & { source: LibraryData }) {
  return <LibraryScreen {...props} data={useLibraryList(source)} />;
}

export function Skeleton({ look }: { look: string }) {
  return (
    <div className={`nt-skeleton nt-skeleton-${look}`} role="status" aria-label={translate("library.loading")}>
      {Array.from({ length: 8 }, (_, i) =>
        look === "list" ? (
          <div key={i} className="nt-skeleton-bar" />
        ) : (
          <div key={i} className="nt-skeleton-card">
            <div className="nt-skeleton-picture" />
            <div className="nt-skeleton-line" />
            <div className="nt-skeleton-line nt-skeleton-short" />
          </div>
        ),
      )}
    </div>
  );
}

function EmptyState({ section, app, name, onAction, canConnect }: { section: ReturnType<typeof sectionOf>; app: AppState; name?: string; onAction?: LibraryScreenProps["onEmptyAction"]; canConnect: boolean }) {
  const nav = app.getSnapshot();
  const filters = nav.filters;
  let icon: ReactNode = <Library size={28} />;
  let title: string;
  let text: string;
  const actions: ReactNode[] = [];
  const sectionName = name ?? (section === "all" ? undefined : (section === "feed" ? translate("feeds.savedFromFeeds") : translate(`nav.${section}`)));
  if (isNarrowed(filters)) {
    icon = <Search size={28} />;
    const query = filters.search.trim();
    if (query) {
      title = sectionName ? translate("empty.noResultsInFor", { section: sectionName, query }) : translate("empty.noResultsFor", { query });
      text = translate("empty.searchHint");
    } else {
      title = sectionName ? translate("empty.noResultsIn", { section: sectionName }) : translate("empty.noResults");
      text = translate("empty.noResultsHint");
    }
    if (sectionName)
      actions.push(
        <Button key="all" look="secondary" onClick={() => app.changeFilters({ collectionId: null, onlyCollection: false, onlyFavorites: false, onlyInbox: false, onlyTrash: false, onlyReading: false, read: null, onlyOffline: false, onlyFeed: false })}>
          {translate("empty.searchEverywhere")}
        </Button>,
      );
    actions.push(
      <Button key="clear" look="outline" onClick={() => app.changeFilters({ search: "", tag: null, domain: null })}>
        {translate(query ? "empty.resetSearch" : "empty.resetFilters")}
      </Button>,
    );
  } else if (section === "trash") {
    icon = <Trash2 size={28} />;
    title = translate("empty.trash");
    text = translate("empty.trashHint");
  } else if (section === "inbox") {
    icon = <Inbox size={28} />;
    title = translate("empty.inbox");
    text = translate("empty.inboxHint");
  } else if (section === "favorites") {
    icon = <Star size={28} />;
    title = translate("empty.noFavorites");
    text = translate("empty.noFavoritesHint");
  } else if (section === "reading") {
    icon = <BookOpen size={28} />;
    title = translate("empty.reading");
    text = translate("empty.readingHint");
  } else if (section === "offline") {
    icon = <HardDriveDownload size={28} />;
    title = translate("empty.offline");
    text = translate("empty.offlineHint");
  } else if (section === "feed") {
    icon = <Rss size={28} />;
    title = translate("empty.feedSaved");
    text = translate("empty.feedSavedHint");
    actions.push(
      <Button key="feeds" look="secondary" onClick={() => onAction?.("feeds")}>
        {translate("empty.feedSavedAction")}
      </Button>,
    );
  } else if (section === "collection") {
    icon = <Folder size={28} />;
    title = translate("empty.emptyCollection", { name });
    text = translate("empty.emptyCollectionHint");
    actions.push(
      <Button key="add" look="secondary" onClick={() => onAction?.("add")}>
        {translate("toolbar.add")}
      </Button>,
    );
  } else {
    title = translate("empty.library");
    text = translate("empty.libraryHint");
    actions.push(
      <Button key="import" look="primary" onClick={() => onAction?.("import")}>
        {translate("empty.importBrowser")}
      </Button>,
    );
    if (canConnect)
      actions.push(
        <Button key="connect" look="secondary" onClick={() => onAction?.("connect")}>
          {translate("empty.connect")}
        </Button>,
      );
    actions.push(
      <Button key="add" look="secondary" onClick={() => onAction?.("add")}>
        {translate("toolbar.add")}
      </Button>,
    );
  }
  return (
    <div className="nt-empty" data-empty={section}>
      <span className="nt-empty-icon" aria-hidden="true">
        {icon}
      </span>
      <h2 className="nt-empty-title" dir="auto">
        {title}
      </h2>
      <p className="nt-empty-text">{text}</p>
      {actions.length > 0 && <div className="nt-empty-actions">{actions}</div>}
      {section === "all" && !isNarrowed(filters) && <p className="nt-empty-local">{translate("empty.local")}</p>}
    </div>
  );
}

// The picture that follows the pointer while bookmarks are dragged.
export function DragPicture({ bookmarks, hint, x, y }: { bookmarks: readonly Bookmark[]; hint: string | null; x: number; y: number }) {
  const first = bookmarks[0];
  if (!first) return null;
  const more = bookmarks.length - 1;
  // Over the sidebar the picture and its hint keep to the right of it, so they never cover
  // the rows the pointer is looking for.
  const sidebar = document.querySelector(".nt-sidebar")?.getBoundingClientRect();
  const left = sidebar && x >= sidebar.left && x <= sidebar.right ? sidebar.right + 12 : x + 12;
  return (
    <div className="nt-drag-picture" style={{ transform: `translate(${left}px, ${y + 12}px)` }} aria-hidden="true">
      {bookmarks.length >= 3 && <div className="nt-drag-shadow nt-drag-shadow-2" />}
      {bookmarks.length >= 2 && <div className="nt-drag-shadow" />}
      <div className="nt-drag-card">
        <span className="nt-drag-title" dir="auto">
          {first.title.trim() || first.url}
        </span>
        <span className="nt-drag-sub" dir="auto">
          {more > 0 ? translate("drag.more", { count: more }) : first.site_name ?? first.domain}
        </span>
        <span className="nt-drag-count">{formatNumber(bookmarks.length)}</span>
      </div>
      <div className={`nt-drag-hint${hint ? "" : " nt-dim"}`}>{hint ?? translate("drag.nowhere")}</div>
    </div>
  );
}
