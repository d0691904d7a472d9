// The left column: in Bookmarks mode the places with their counts, the collection tree and the
// tags; in Feeds mode the feed places and one row per followed feed; at the foot, Settings.

import { BookmarkCheck, BookOpen, CalendarDays, ChevronRight, Copy, Ellipsis, HardDriveDownload, Heart, Inbox, Library, Link2, Plus, Rss, Settings, Trash2 } from "lucide-react";
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { parseDropTarget, sameTarget, type DropTarget } from "../layout/bookmarkDrag";
import { useTranslation } from "react-i18next";
import { readSidebarFolded, writePref } from "../prefs";
import { buildTree, moveByKey, type Collection } from "../shared/tree";
import { errorText } from "../api/errors";
import { feedDisplayName, feedProblemText, unreadTotal, type Feed } from "../feeds/feedList";
import { FeedIcon } from "../feeds/FeedIcon";
import { startSectionDrag } from "../bundle/bundleState";
import type { BundleFeed } from "../stores/bundle";
import { translate, formatNumber } from "../i18n/i18n";
import { CollectionIcon } from "../library/pictures";
import { elementAnchor, Menu, type Anchor, type MenuEntry } from "../library/Menu";
import { ctrlKeyText } from "../shared/view";
import { ColourDot, IconButton, KeyCap } from "../ui/primitives";
import { CollectionTree, type TreeActions } from "./CollectionTree";

export type Place = "all" | "inbox" | "favorites" | "reading" | "offline" | "trash" | "duplicates" | "links";

export interface SidebarCounts {
  total: number;
  inbox: number;
  favorites: number;
  reading_unread: number;
  offline: number;
  trash: number;
  duplicates: number;
  links: number;
}

// The open place of the Feeds mode, as the sidebar marks it.
export type FeedSidebarPlace = { kind: "all" } | { kind: "today" } | { kind: "saved" } | { kind: "feed"; uid: string };

export interface FeedsSide {
  feeds: readonly Feed[] | null;
  // The count of posts saved from feeds.
  saved: number;
  // null while no feed place is open (another page, or Bookmarks).
  current: FeedSidebarPlace | null;
  open: (place: FeedSidebarPlace) => void;
  follow: () => void;
  // The entries of a feed's menu ("{{name}}: more").
  menu?: (feed: Feed) => MenuEntry[];
}

export interface NamingRequest {
  name: string;
  colour: string;
  count: number;
  create: (name: string) => void;
  cancel: () => void;
}

const TAGS_SHOWN = 6;

export function Sidebar({
  counts,
  collections,
  tags,
  currentPlace,
  currentCollection,
  currentTag,
  onPlace,
  onTag,
  onNewLink,
  onNewCollection,
  onSettings,
  settingsOpen,
  tree,
  naming,
  bell,
  mode = "bookmarks",
  onMode,
  strip = false,
  drop = null,
  feedsSide,
  foot,
}: {
  counts: SidebarCounts;
  collections: readonly Collection[];
  tags: readonly { name: string; count: number }[];
  // The open place, or null while another page is open.
  currentPlace: Place | null;
  currentCollection: number | null;
  currentTag: string | null;
  onPlace: (place: Place) => void;
  onTag: (tag: string | null) => void;
  onNewLink: () => void;
  onNewCollection: () => void;
  onSettings: () => void;
  settingsOpen: boolean;
  tree: TreeActions;
  naming?: NamingRequest | null;
  bell?: ReactNode;
  mode?: "bookmarks" | "feeds";
  onMode?: (mode: "bookmarks" | "feeds") => void;
  strip?: boolean;
  // While bookmarks are dragged: the target under the pointer (null over nothing).
  drop?: { target: DropTarget | null } | null;
  feedsSide?: FeedsSide;
  // Rows of the foot above Settings (the browser connection), drawn for the wide sidebar or
  // the strip.
  foot?: (strip: boolean) => ReactNode;
}) {
  const { t } = useTranslation();
  const [feedsFolded, setFeedsFolded] = useState(() => readSidebarFolded("feeds"));
  const [collectionsFolded, setCollectionsFolded] = useState(() => readSidebarFolded("collections"));
  const [tagsFolded, setTagsFolded] = useState(() => readSidebarFolded("tags"));
  const [allTags, setAllTags] = useState(false);
  const [dragging, setDragging] = useState(false);
  const scroller = useRef<HTMLDivElement>(null);
  const [shadow, setShadow] = useState(false);
  // The tree is drawn again only when its own inputs change, not with every change of the list
  // beside it (a search's answer, say): its actions go through one object that calls the
  // latest ones.
  const treeNow = useRef(tree);
  useLayoutEffect(() => {
    treeNow.current = tree;
  });
  const treeActions = useMemo<TreeActions>(
    () => ({
      open: (id) => treeNow.current.open(id),
      move: (id, parent, before) => treeNow.current.move(id, parent, before),
      rename: (id, name) => treeNow.current.rename(id, name),
      style: (id, color, icon) => treeNow.current.style(id, color, icon),
      newInside: (parent) => treeNow.current.newInside(parent),
      remove: (collection) => treeNow.current.remove(collection),
      announce: (text) => treeNow.current.announce(text),
      alert: (text) => treeNow.current.alert(text),
    }),
    [],
  );

  const fold = (section: "feeds" | "collections" | "tags", folded: boolean) => {
    writePref(`sidebar.${section}`, folded ? "folded" : "open");
    if (section === "collections") setCollectionsFolded(folded);
    else if (section === "feeds") setFeedsFolded(folded);
    else setTagsFolded(folded);
  };
  const feedMode = mode === "feeds" && feedsSide !== undefined;
  const unread = unreadTotal(feedsSide?.feeds ?? null);

  useLayoutEffect(() => {
    const scroll = scroller.current;
    if (!scroll) return;
    const check = () => setShadow(scroll.scrollTop + scroll.clientHeight < scroll.scrollHeight - 1);
    check();
    scroll.addEventListener("scroll", check);
    const observer = new ResizeObserver(check);
    observer.observe(scroll);
    const rows = new MutationObserver(check);
    rows.observe(scroll, { childList: true, subtree: true });
    return () => {
      scroll.removeEventListener("scroll", check);
      observer.disconnect();
      rows.disconnect();
    };
    // The scrolling part is another element in each mode.
  }, [feedMode]);

  const DROPS: Partial<Record<Place, string>> = { favorites: "favorites", reading: "reading", trash: "trash" };
  const places: { place: Place; label: string; icon: ReactNode; count: number; badge?: boolean; shown: boolean }[] = [
    { place: "all", label: t("nav.allRow"), icon: <Library size={16} aria-hidden />, count: counts.total, shown: true },
    { place: "inbox", label: t("nav.inbox"), icon: <Inbox size={16} aria-hidden />, count: counts.inbox, badge: true, shown: true },
    { place: "favorites", label: t("nav.favorites"), icon: <Heart size={16} aria-hidden />, count: counts.favorites, shown: true },
    { place: "reading", label: t("nav.reading"), icon: <BookOpen size={16} aria-hidden />, count: counts.reading_unread, shown: true },
    { place: "offline", label: t("nav.offline"), icon: <HardDriveDownload size={16} aria-hidden />, count: counts.offline, shown: counts.offline > 0 || currentPlace === "offline" },
    { place: "trash", label: t("nav.trash"), icon: <Trash2 size={16} aria-hidden />, count: counts.trash, shown: true },
    { place: "duplicates", label: t("nav.duplicates"), icon: <Copy size={16} aria-hidden />, count: counts.duplicates, shown: (counts.duplicates > 0 || currentPlace === "duplicates") },
    { place: "links", label: t("nav.links"), icon: <Link2 size={16} aria-hidden />, count: counts.links, shown: (counts.links > 0 || currentPlace === "links") },
  ];
  const bookmarkDrag = drop !== null;
  const [dragOpen, setDragOpen] = useState<Set<string>>(new Set());
  const sectionTimer = useRef<number | undefined>(undefined);
  useEffect(() => {
    if (!bookmarkDrag) {
      setDragOpen(new Set());
      window.clearTimeout(sectionTimer.current);
    }
  }, [bookmarkDrag]);
  // Resting on a folded section's heading during a drag opens it for the rest of the drag.
  const headingHover = (section: string, folded: boolean) =>
    bookmarkDrag && folded
      ? {
          onPointerEnter: () => {
            window.clearTimeout(sectionTimer.current);
            sectionTimer.current = window.setTimeout(() => setDragOpen((before) => new Set([...before, section])), 600);
          },
          onPointerLeave: () => window.clearTimeout(sectionTimer.current),
        }
      : {};
  const hot = (value: string) => (drop?.target && parseDropTarget(value) && sameTarget(drop.target, parseDropTarget(value)) ? " nt-drop-hot" : "");
  const collectionsOpen = !collectionsFolded || Boolean(naming) || dragOpen.has("collections");
  const tagsOpen = !tagsFolded || dragOpen.has("tags");
  const shownTags = !tagsOpen ? [] : allTags || dragging || bookmarkDrag ? tags : tags.slice(0, TAGS_SHOWN);
  if (strip) {
    return (
      <SidebarStrip
        places={places.filter((row) => row.shown)}
        currentPlace={currentPlace}
        onPlace={onPlace}
        collections={collections}
        currentCollection={currentCollection}
        tree={tree}
        bell={bell}
        mode={mode}
        onMode={onMode}
        onNewLink={onNewLink}
        onSettings={onSettings}
        settingsOpen={settingsOpen}
        feedsSide={feedsSide}
        unread={unread}
        foot={foot?.(true)}
      />
    );
  }

  return (
    <aside className="nt-sidebar" aria-label={t("sidebar.label")}>
      <div className="nt-sidebar-top">
        <button type="button" className="nt-brand" onClick={() => onPlace("all")}>
          <span className="nt-brand-mark" aria-hidden />
          <span>noral tac</span>
        </button>
        <span style={{ flex: 1 }} />
        {bell}
      </div>
      {onMode ? <ModeSwitch mode={mode} onMode={onMode} unread={unread} /> : null}
      <button type="button" className="nt-btn nt-btn-primary nt-sidebar-new" onClick={feedMode ? feedsSide!.follow : onNewLink}>
        <Plus size={16} aria-hidden />
        <span>{feedMode ? t("feeds.follow") : t("sidebar.newLink")}</span>
        <KeyCap>{ctrlKeyText("N")}</KeyCap>
      </button>
      {feedMode ? (
        <FeedsPart side={feedsSide!} unread={unread} folded={feedsFolded} fold={(folded) => fold("feeds", folded)} scroller={scroller} />
      ) : (
        <>
      <nav aria-label={t("sidebar.sections")} className="nt-places">
        {places
          .filter((row) => row.shown)
          .map((row) => (
            <button
              key={row.place}
              type="button"
              className={`nt-place${currentPlace === row.place ? " nt-current" : ""}${DROPS[row.place] ? hot(DROPS[row.place]!) : ""}${row.place === "trash" ? " nt-place-trash" : ""}`}
              aria-current={currentPlace === row.place ? "page" : undefined}
              data-place={row.place}
              data-drop={DROPS[row.place]}
              onClick={() => onPlace(row.place)}
            >
              {row.icon}
              <span className="nt-place-name">{row.label}</span>
              {row.badge ? row.count > 0 ? <span className="nt-badge">{formatNumber(row.count)}</span> : null : <span className="nt-count">{formatNumber(row.count)}</span>}
            </button>
          ))}
      </nav>
      <div ref={scroller} className="nt-sidebar-scroll" data-drop-scroller="">
        <div className="nt-section-head">
          <button type="button" className="nt-section-button" aria-expanded={collectionsOpen} onClick={() => fold("collections", collectionsOpen)} {...headingHover("collections", !collectionsOpen)}>
            <ChevronRight size={12} aria-hidden className={collectionsOpen ? "nt-open" : undefined} />
            <span>{t("sidebar.collections")}</span>
            {collectionsOpen ? null : <span className="nt-count">{formatNumber(collections.length)}</span>}
          </button>
          <IconButton
            label={t("sidebar.newCollection")}
            size={24}
            onClick={() => {
              if (collectionsFolded) fold("collections", false);
              onNewCollection();
            }}
          >
            <Plus size={14} aria-hidden />
          </IconButton>
        </div>
        {collectionsOpen ? (
          collections.length === 0 ? (
            <div className="nt-sidebar-empty">{t("sidebar.noCollections")}</div>
          ) : (
            <CollectionTree
              collections={collections}
              current={currentCollection}
              actions={treeActions}
              scroller={scroller}
              onDragChange={setDragging}
              bookmarkDrag={bookmarkDrag}
              hotCollection={drop?.target?.kind === "collection" ? drop.target.id : null}
            />
          )
        ) : null}
        {bookmarkDrag ? (
          <div className={`nt-drop-new${hot("new")}`} data-drop="new">
            <Plus size={14} aria-hidden />
            <span>{t("sidebar.dropNewCollection")}</span>
          </div>
        ) : null}
        {naming ? <NamingRow request={naming} /> : null}
        {tags.length > 0 ? (
          <>
            <div className="nt-section-head">
              <button type="button" className="nt-section-button" aria-expanded={tagsOpen} onClick={() => fold("tags", tagsOpen)} {...headingHover("tags", !tagsOpen)}>
                <ChevronRight size={12} aria-hidden className={tagsOpen ? "nt-open" : undefined} />
                <span>{bookmarkDrag && tagsOpen ? t("sidebar.tagsDrop") : t("sidebar.tags")}</span>
                {tagsOpen ? null : <span className="nt-count">{formatNumber(tags.length)}</span>}
              </button>
            </div>
            {!tagsOpen ? null : (
              <div className="nt-tag-chips">
                {shownTags.map((tag) => (
                  <button key={tag.name} type="button" data-drop={`tag:${tag.name}`} onPointerDown={(event) => startSectionDrag({ kind: "tag", name: tag.name, count: tag.count }, event)} className={`nt-pickchip${currentTag === tag.name ? " nt-pickchip-on" : ""}${hot(`tag:${tag.name}`)}`} aria-pressed={currentTag === tag.name} onClick={() => onTag(currentTag === tag.name ? null : tag.name)}>
                    <span className="nt-pickchip-name">{tag.name}</span>
                    <span className="nt-count">{formatNumber(tag.count)}</span>
                  </button>
                ))}
                {tags.length > TAGS_SHOWN && !dragging ? (
                  <button type="button" className="nt-btn-link" onClick={() => setAllTags((value) => !value)}>
                    {allTags ? t("sidebar.fewerTags") : t("sidebar.moreTags", { count: tags.length - TAGS_SHOWN })}
                  </button>
                ) : null}
              </div>
            )}
          </>
        ) : null}
      </div>
        </>
      )}
      <div className={`nt-sidebar-foot${shadow ? " nt-shadow" : ""}`}>
        {foot?.(false)}
        <button type="button" className={`nt-place${settingsOpen ? " nt-current" : ""}`} aria-current={settingsOpen ? "page" : undefined} onClick={onSettings}>
          <Settings size={16} aria-hidden />
          <span className="nt-place-name">{t("nav.settings")}</span>
        </button>
      </div>
    </aside>
  );
}

// The strip's Feeds places: All, Today, Saved from feeds, then one icon per feed.
function FeedStripPlaces({ side, unread }: { side: FeedsSide; unread: number }) {
  const { t } = useTranslation();
  const current = side.current;
  const on = (kind: FeedSidebarPlace["kind"], uid?: string) => current !== null && current.kind === kind && (kind !== "feed" || (current.kind === "feed" && current.uid === uid));
  const allTip = unread > 0 ? `${t("nav.allRow")}: ${t("feeds.newCount", { count: unread })}` : t("nav.allRow");
  return (
    <nav aria-label={t("sidebar.sections")} className="nt-sidebar-strip-places">
      <IconButton label={allTip} title={allTip} size={36} className={on("all") ? "nt-current" : undefined} aria-current={on("all") ? "page" : undefined} onClick={() => side.open({ kind: "all" })}>
        <Rss size={16} aria-hidden />
        {unread > 0 ? <span className="nt-sidebar-strip-dot" /> : null}
      </IconButton>
      <IconButton label={t("feeds.today")} title={t("feeds.today")} size={36} className={on("today") ? "nt-current" : undefined} aria-current={on("today") ? "page" : undefined} onClick={() => side.open({ kind: "today" })}>
        <CalendarDays size={16} aria-hidden />
      </IconButton>
      <IconButton label={t("feeds.savedFromFeeds")} title={t("feeds.savedFromFeeds")} size={36} className={on("saved") ? "nt-current" : undefined} aria-current={on("saved") ? "page" : undefined} onClick={() => side.open({ kind: "saved" })}>
        <BookmarkCheck size={16} aria-hidden />
      </IconButton>
      <div className="nt-sidebar-strip-divider" role="separator" />
      {(side.feeds ?? []).map((feed) => {
        const name = feedDisplayName(feed);
        const tip = feed.unread > 0 ? `${name}: ${formatNumber(feed.unread)}` : name;
        return (
          <IconButton key={feed.uid} label={tip} title={tip} size={36} className={on("feed", feed.uid) ? "nt-current" : undefined} aria-current={on("feed", feed.uid) ? "page" : undefined} onClick={() => side.open({ kind: "feed", uid: feed.uid })}>
            <FeedIcon feed={feed} size={14} />
          </IconButton>
        );
      })}
    </nav>
  );
}

// The Feeds mode's places and its section of followed feeds.
function FeedsPart({ side, unread, folded, fold, scroller }: { side: FeedsSide; unread: number; folded: boolean; fold: (folded: boolean) => void; scroller: React.RefObject<HTMLDivElement | null> }) {
  const { t } = useTranslation();
  const current = side.current;
  const isCurrent = (place: FeedSidebarPlace) => current !== null && current.kind === place.kind && (place.kind !== "feed" || (current.kind === "feed" && current.uid === place.uid));
  const places: { place: FeedSidebarPlace; key: string; label: string; icon: ReactNode; count?: ReactNode }[] = [
    { place: { kind: "all" }, key: "all", label: t("nav.allRow"), icon: <Rss size={16} aria-hidden />, count: unread > 0 ? <span className="nt-count-chip">{formatNumber(unread)}</span> : <span className="nt-count">{formatNumber(0)}</span> },
    { place: { kind: "today" }, key: "today", label: t("feeds.today"), icon: <CalendarDays size={16} aria-hidden /> },
    { place: { kind: "saved" }, key: "saved", label: t("feeds.savedFromFeeds"), icon: <BookmarkCheck size={16} aria-hidden />, count: <span className="nt-count">{formatNumber(side.saved)}</span> },
  ];
  const feeds = side.feeds ?? [];
  const open = !folded;
  const [menu, setMenu] = useState<{ uid: string; anchor: Anchor; from: HTMLElement } | null>(null);
  const menuFeed = menu ? feeds.find((feed) => feed.uid === menu.uid) : undefined;
  return (
    <>
      {menu && menuFeed && side.menu ? (
        <Menu entries={side.menu(menuFeed)} anchor={menu.anchor} width={232} label={t("feeds.menu.label", { name: feedDisplayName(menuFeed) })} trigger={menu.from} onClose={() => setMenu(null)} />
      ) : null}
      <nav aria-label={t("sidebar.sections")} className="nt-places">
        {places.map((row) => (
          <button key={row.key} type="button" className={`nt-place${isCurrent(row.place) ? " nt-current" : ""}`} aria-current={isCurrent(row.place) ? "page" : undefined} data-feed-place={row.key} onClick={() => side.open(row.place)}>
            {row.icon}
            <span className="nt-place-name">{row.label}</span>
            {row.count ?? null}
          </button>
        ))}
      </nav>
      <div ref={scroller} className="nt-sidebar-scroll">
        <div className="nt-section-head">
          <button type="button" className="nt-section-button" aria-expanded={open} onClick={() => fold(open)}>
            <ChevronRight size={12} aria-hidden className={open ? "nt-open" : undefined} />
            <span>{t("feeds.title")}</span>
            {open ? null : <span className="nt-count">{formatNumber(unread)}</span>}
          </button>
        </div>
        {!open ? null : side.feeds !== null && feeds.length === 0 ? (
          <button type="button" className="nt-place nt-feed-row" onClick={side.follow}>
            <Plus size={16} aria-hidden />
            <span className="nt-place-name">{t("feeds.followSite")}</span>
          </button>
        ) : (
          <div className="nt-feed-rows">
            {feeds.map((feed) => {
              const name = feedDisplayName(feed);
              const problem = feedProblemText(feed);
              const place: FeedSidebarPlace = { kind: "feed", uid: feed.uid };
              return (
                <div key={feed.uid} className="nt-feed-line">
                  <button
                    type="button"
                    className={`nt-place nt-feed-row${isCurrent(place) ? " nt-current" : ""}`}
                    aria-current={isCurrent(place) ? "page" : undefined}
                    data-feed={feed.uid}
                    title={problem}
                    onPointerDown={(event) => startSectionDrag({ kind: "feeds", name, feeds: [feed as unknown as BundleFeed] }, event)}
                    onClick={() => side.open(place)}
                  >
                    <FeedIcon feed={feed} />
                    <span className="nt-place-name">{name}</span>
                    {problem ? <span className="nt-feed-problem" role="img" aria-label={problem} /> : null}
                    {feed.unread > 0 ? <span className="nt-count-chip">{formatNumber(feed.unread)}</span> : <span className="nt-count">{formatNumber(0)}</span>}
                  </button>
                  {side.menu ? (
                    <button
                      type="button"
                      className="nt-row-menu nt-feed-menu"
                      aria-label={t("feeds.menu.label", { name })}
                      aria-haspopup="menu"
                      onClick={(event) => setMenu({ uid: feed.uid, anchor: elementAnchor(event.currentTarget), from: event.currentTarget })}
                    >
                      <Ellipsis size={14} aria-hidden />
                    </button>
                  ) : null}
                </div>
              );
            })}
          </div>
        )}
      </div>
    </>
  );
}

function NamingRow({ request }: { request: NamingRequest }) {
  const { t } = useTranslation();
  const ref = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  useLayoutEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
  const finish = (name: string | null) => {
    if (done.current) return;
    done.current = true;
    if (name !== null && name.trim() !== "") request.create(name.trim());
    else request.cancel();
  };
  return (
    <div className="nt-naming-row">
      <ColourDot colour={request.colour} />
      <input
        ref={ref}
        aria-label={t("sidebar.newCollectionName")}
        defaultValue={request.name}
        onKeyDown={(event) => {
          if (event.key === "Enter") {
            event.preventDefault();
            finish(event.currentTarget.value);
          } else if (event.key === "Escape") {
            event.preventDefault();
            event.stopPropagation();
            finish(null);
          }
        }}
        onBlur={() => finish(null)}
      />
      <span className="nt-count">{formatNumber(request.count)}</span>
      <div className="nt-naming-hints">
        <span>{t("sidebar.newCollectionCreate")}</span>
        <span>{t("sidebar.newCollectionCancel")}</span>
      </div>
    </div>
  );
}

// Bookmarks and Feeds; the arrows switch at once.
function ModeSwitch({ mode, onMode, unread }: { mode: "bookmarks" | "feeds"; onMode: (mode: "bookmarks" | "feeds") => void; unread: number }) {
  const { t } = useTranslation();
  const tabs: { value: "bookmarks" | "feeds"; label: string; key: string }[] = [
    { value: "bookmarks", label: t("nav.all"), key: "1" },
    { value: "feeds", label: t("feeds.title"), key: "2" },
  ];
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  return (
    <div
      role="tablist"
      aria-label={t("mode.label")}
      className="nt-mode-switch"
      onKeyDown={(event) => {
        const index = tabs.findIndex((tab) => tab.value === mode);
        let next = -1;
        if (event.key === "ArrowRight") next = (index + 1) % tabs.length;
        else if (event.key === "ArrowLeft") next = (index - 1 + tabs.length) % tabs.length;
        else if (event.key === "Home") next = 0;
        else if (event.key === "End") next = tabs.length - 1;
        if (next < 0) return;
        event.preventDefault();
        onMode(tabs[next]!.value);
        refs.current[next]?.focus();
      }}
    >
      {tabs.map((tab, index) => (
        <button
          key={tab.value}
          ref={(element) => {
            refs.current[index] = element;
          }}
          type="button"
          role="tab"
          aria-selected={mode === tab.value}
          tabIndex={mode === tab.value ? 0 : -1}
          title={tab.value === "feeds" && mode !== "feeds" && unread > 0 ? `${tab.label}: ${t("feeds.newCount", { count: unread })}` : `${tab.label} · ${ctrlKeyText(tab.key)}`}
          onClick={() => onMode(tab.value)}
        >
          {tab.label}
          {tab.value === "feeds" && mode !== "feeds" && unread > 0 ? <span className="nt-mode-dot" aria-hidden /> : null}
        </button>
      ))}
    </div>
  );
}

// The sidebar of narrow windows: icons with tooltips, the top-level collections only.
function SidebarStrip({
  places,
  currentPlace,
  onPlace,
  collections,
  currentCollection,
  tree,
  bell,
  mode,
  onMode,
  onNewLink,
  onSettings,
  settingsOpen,
  feedsSide,
  unread,
  foot,
}: {
  places: { place: Place; label: string; icon: ReactNode; count: number; badge?: boolean }[];
  currentPlace: Place | null;
  onPlace: (place: Place) => void;
  collections: readonly Collection[];
  currentCollection: number | null;
  tree: TreeActions;
  bell?: ReactNode;
  mode: "bookmarks" | "feeds";
  onMode?: (mode: "bookmarks" | "feeds") => void;
  onNewLink: () => void;
  onSettings: () => void;
  settingsOpen: boolean;
  feedsSide?: FeedsSide;
  unread: number;
  foot?: ReactNode;
}) {
  const { t } = useTranslation();
  const nodes = buildTree(collections);
  const feedMode = mode === "feeds" && feedsSide !== undefined;
  const focusAfter = useRef<number | null>(null);
  const refs = useRef(new Map<number, HTMLButtonElement>());
  useLayoutEffect(() => {
    if (focusAfter.current === null) return;
    refs.current.get(focusAfter.current)?.focus();
    focusAfter.current = null;
  });
  const other = mode === "bookmarks" ? "feeds" : "bookmarks";
  const tip = (place: { place: Place; label: string; count: number }) =>
    place.place === "inbox" ? t("nav.inboxWaiting", { count: place.count }) : place.place === "duplicates" || place.place === "links" ? `${place.label} ${formatNumber(place.count)}` : place.label;
  return (
    <aside className="nt-sidebar nt-sidebar-strip" aria-label={t("sidebar.label")}>
      <IconButton label={t("nav.allRow")} title={t("nav.allRow")} size={36} onClick={() => onPlace("all")}>
        <span className="nt-brand-mark" aria-hidden />
      </IconButton>
      {bell}
      {onMode ? (
        <IconButton label={other === "feeds" ? t("feeds.title") : t("nav.all")} title={`${other === "feeds" ? t("feeds.title") : t("nav.all")} · ${ctrlKeyText(other === "feeds" ? "2" : "1")}`} size={36} onClick={() => onMode(other)}>
          {other === "feeds" ? <Rss size={16} aria-hidden /> : <Library size={16} aria-hidden />}
          {other === "feeds" && unread > 0 ? <span className="nt-sidebar-strip-dot" /> : null}
        </IconButton>
      ) : null}
      <IconButton
        label={feedMode ? t("feeds.follow") : t("sidebar.newLink")}
        title={`${feedMode ? t("feeds.follow") : t("sidebar.newLink")} · ${ctrlKeyText("N")}`}
        size={36}
        className="nt-sidebar-strip-new"
        onClick={feedMode ? feedsSide!.follow : onNewLink}
      >
        <Plus size={16} aria-hidden />
      </IconButton>
      {feedMode ? (
        <FeedStripPlaces side={feedsSide!} unread={unread} />
      ) : (
      <nav aria-label={t("sidebar.sections")} className="nt-sidebar-strip-places">
        {places.map((row) => (
          <IconButton
            key={row.place}
            label={tip(row)}
            title={tip(row)}
            size={36}
            className={currentPlace === row.place ? "nt-current" : undefined}
            aria-current={currentPlace === row.place ? "page" : undefined}
            onClick={() => onPlace(row.place)}
          >
            {row.icon}
            {(row.place === "inbox" || row.place === "duplicates" || row.place === "links") && row.count > 0 ? <span className="nt-sidebar-strip-dot" /> : null}
          </IconButton>
        ))}
        <div className="nt-sidebar-strip-divider" role="separator" />
        {nodes.map((node, index) => (
          <IconButton
            key={node.item.id}
            ref={(element) => {
              if (element) refs.current.set(node.item.id, element);
              else refs.current.delete(node.item.id);
            }}
            label={node.item.name}
            title={node.item.name}
            size={36}
            className={currentCollection === node.item.id ? "nt-current" : undefined}
            onClick={() => tree.open(node.item.id)}
            onKeyDown={(event) => {
              if (!event.altKey || (event.key !== "ArrowUp" && event.key !== "ArrowDown")) return;
              event.preventDefault();
              const move = moveByKey(nodes, node.item.id, event.key === "ArrowUp" ? "up" : "down");
              if (!move) return;
              focusAfter.current = node.item.id;
              const position = event.key === "ArrowUp" ? index : index + 2;
              tree.announce(translate("sidebar.movedTop", { name: node.item.name, position, count: nodes.length }));
              tree.move(move.id, move.parent, move.before).catch((failure: unknown) => tree.alert(errorText(failure)));
            }}
          >
            <CollectionIcon collection={node.item} size={10} />
          </IconButton>
        ))}
      </nav>
      )}
      <span style={{ flex: 1 }} />
      {foot}
      <IconButton label={t("nav.settings")} title={t("nav.settings")} size={36} className={settingsOpen ? "nt-current" : undefined} onClick={onSettings}>
        <Settings size={16} aria-hidden />
      </IconButton>
    </aside>
  );
}
