// The Feeds page: the posts of the followed feeds grouped by day on the left, the open post as a
// reading sheet on the right, J and K to move, S, R and F to save, U to mark, and the window's
// keys for the rest.

import { useVirtualizer } from "@tanstack/react-virtual";
import { ArrowLeft, Bookmark as BookmarkIcon, BookmarkCheck, CheckCheck, ChevronDown, ChevronUp, ExternalLink, Heart, Maximize2, Minimize2, RefreshCw, Rss, Search, X, Glasses } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { commands } from "../api/api";
import { errorText } from "../api/errors";
import type { Notice } from "../layout/notices";
import { safeHref } from "../library/actions";
import { usePictureSource } from "../library/pictures";
import type { FeedPlace } from "../library/appState";
import { readFeedsShow, writePref } from "../prefs";
import { readerLookStyle } from "../theme/theme";
import { IconButton, KeyCap } from "../ui/primitives";
import { ctrlKeyText, shiftKeyText } from "../shared/view";
import { FeedIcon } from "./FeedIcon";
import { feedDisplayName, type Feed } from "./feedList";
import { markedReadText } from "./feedMenu";
import { dayHeading, listEntries, postAge, postDate, readingMinutes, shownFeeds, startsWithExcerpt, statusLine, type Entry, type Post } from "./feedTexts";
import { useAppliedSearch, usePosts } from "./posts";
import { failureText, feedArticleToReader, ReaderFrame, readBookmark, useReaderLookState, type FeedArticle as ReaderFeedArticle, type ReaderArticle } from "../reader";
import { translate } from "../i18n/i18n";
import { TextThemePanel } from "../reader/controls";
import { savePost, type HeldBookmark, type SaveAnswer, type SaveKey } from "./saveActions";
import "./feeds.css";

export const MARK_READ_MS = 1000;
export const SLIDE_MS = 460;
const SLIDE_EASING = "cubic-bezier(0.22, 1, 0.36, 1)";
const ESTIMATE_HEADING = 22;
const ESTIMATE_PICTURE = 337;
const ESTIMATE_PLAIN = 158;
const OVERSCAN = 6;
const LOAD_WITHIN = 6;

// The answer of get_feed_article: the reader's feed article and whether the feed carried it all.
export type FeedArticle = ReaderFeedArticle & { full?: boolean };

export interface FeedsPageProps {
  feeds: readonly Feed[] | null;
  refreshing: boolean;
  place: FeedPlace;
  selectPost: (id: number | null) => void;
  openFeed: (uid: string | null) => void;
  narrow: boolean;
  // The editor, a dialog surface, reading mode or a confirmation is open.
  blocked: boolean;
  setNotice: (notice: Notice | null) => void;
  undo: (command: number) => void;
  followSite: () => void;
  showBookmark: (id: number) => void;
  openUrl: (url: string) => void;
  // The list bundle's bar, drawn under the page.
  footer?: ReactNode;
}

function reducedMotion(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

function inField(target: EventTarget | null): boolean {
  return target instanceof HTMLElement && target.closest("input, textarea, select, [contenteditable=''], [contenteditable=true]") !== null;
}

// Whether the article opens with a picture before any text.
export function startsWithPicture(html: string): boolean {
  const doc = new DOMParser().parseFromString(html, "text/html");
  const walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.nodeType === Node.TEXT_NODE) {
      if ((node.textContent ?? "").trim() !== "") return false;
    } else if ((node as Element).tagName === "IMG" || (node as Element).tagName === "PICTURE") return true;
  }
  return false;
}

// ---- Rows -----------------------------------------------------------------------------------

// The row's picture in its 16:9 frame; the frame goes when every address failed.
function PostPicture({ post, className }: { post: Post; className: string }) {
  const source = usePictureSource("post-thumb", post.id, post.thumbnail_url);
  const [failed, setFailed] = useState(false);
  if (!source.src || failed) return null;
  return (
    <div className="nt-post-picture">
    <img
      className={className}
      src={source.src}
      alt=""
      loading="lazy"
      decoding="async"
      referrerPolicy="no-referrer"
      onLoad={source.onLoad}
      onError={() => {
        source.onError();
        if (source.failed) setFailed(true);
      }}
    />
    </div>
  );
}

function PostRow({ post, feed, selected, first, afterHeading, onPress, onEnter }: { post: Post; feed: Feed | undefined; selected: boolean; first: boolean; afterHeading: boolean; onPress: () => void; onEnter: () => void }) {
  const { t } = useTranslation();
  const name = feed ? feedDisplayName(feed) : "";
  const age = postAge(post);
  return (
    <div
      role="option"
      aria-selected={selected}
      tabIndex={selected || first ? 0 : -1}
      data-post={post.id}
      className={`nt-post-row${post.read ? " nt-read" : ""}${selected ? " nt-selected" : ""}${afterHeading || selected ? " nt-no-line" : ""}${post.thumbnail_url ? "" : " nt-plain"}`}
      onClick={onPress}
      onKeyDown={(event) => {
        if (event.key === "Enter" && !event.ctrlKey && !event.altKey && !event.metaKey) {
          event.preventDefault();
          event.stopPropagation();
          onEnter();
        }
      }}
    >
      <div className="nt-post-head">
        {feed ? <FeedIcon feed={feed} size={34} /> : <span className="nt-feed-icon nt-post-blank" aria-hidden />}
        <div className="nt-post-source">
          <span className="nt-post-feed" dir="auto">
            {name}
          </span>
          <span className="nt-post-meta">
            {post.author ? (
              <>
                <bdi className="nt-post-author">{post.author}</bdi>
                {" · "}
              </>
            ) : null}
            {age}
            {post.bookmark_id !== null ? ` · ${t("feeds.saved")}` : ""}
          </span>
        </div>
        {!post.read ? <span className="nt-unread-dot" role="img" aria-label={t("feeds.unread")} /> : null}
      </div>
      <div className="nt-post-title" dir="auto">
        {post.title}
      </div>
      {post.excerpt ? (
        <div className="nt-post-excerpt" dir="auto">
          {post.excerpt}
        </div>
      ) : null}
      {post.thumbnail_url ? <PostPicture post={post} className="nt-post-img" /> : null}
    </div>
  );
}

// ---- The page -------------------------------------------------------------------------------

export function FeedsPage(props: FeedsPageProps) {
  const { t } = useTranslation();
  const { feeds, refreshing, place, narrow, blocked } = props;
  const live = useRef(props);
  live.current = props;
  const [unreadOnly, setUnreadOnly] = useState(() => readFeedsShow() === "unread");
  const [searchOpen, setSearchOpen] = useState(false);
  const [typed, setTyped] = useState("");
  const applied = useAppliedSearch(typed);
  const [expanded, setExpanded] = useState(false);
  const searchRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const articleRef = useRef<HTMLDivElement>(null);
  const sheetRef = useRef<HTMLDivElement>(null);
  const peekRef = useRef<HTMLButtonElement>(null);
  const readerState = useReaderLookState();
  const sheetStyle = readerLookStyle(readerState.look);
  const selected = place.item;
  const openFeedUid = place.today ? null : place.feed;

  // Changing the feed closes and clears the search.
  useEffect(() => {
    setSearchOpen(false);
    setTyped("");
  }, [place.feed, place.today]);

  const keep = useMemo(() => (unreadOnly && selected !== null ? [selected] : []), [unreadOnly, selected]);
  const posts = usePosts({ feed: openFeedUid, search: applied, feeds, unreadOnly, keep, today: place.today });
  const items = posts.items;
  const entries = useMemo(() => listEntries(items), [items]);
  const feedsByUid = useMemo(() => new Map((feeds ?? []).map((feed) => [feed.uid, feed])), [feeds]);
  const index = selected === null ? -1 : items.findIndex((post) => post.id === selected);
  const open: Post | undefined = index >= 0 ? items[index] : undefined;
  const openFeed = open ? feedsByUid.get(open.feed_uid) : undefined;
  const shown = shownFeeds(feeds, openFeedUid);
  const todayUnread = place.today ? items.filter((post) => !post.read).length : 0;
  const status = statusLine({ feeds, open: openFeedUid, refreshing, today: place.today, todayUnread });
  const searchApplied = applied.trim() !== "";
  const somethingUnread = place.today ? todayUnread > 0 : shown.some((feed) => feed.unread > 0) || items.some((post) => !post.read);
  const canMarkAll = somethingUnread && !searchApplied && !place.today;
  const title = place.today ? t("feeds.today") : place.feed !== null ? (feedsByUid.get(place.feed) ? feedDisplayName(feedsByUid.get(place.feed)!) : t("feeds.all")) : t("feeds.all");

  // ---- The list ---------------------------------------------------------------------------
  const virtualizer = useVirtualizer({
    count: entries.length,
    getScrollElement: () => listRef.current,
    estimateSize: (i) => {
      const entry = entries[i];
      if (!entry || entry.kind === "heading") return ESTIMATE_HEADING;
      return entry.post.thumbnail_url ? ESTIMATE_PICTURE : ESTIMATE_PLAIN;
    },
    getItemKey: (i) => entries[i]?.key ?? i,
    overscan: OVERSCAN,
  });
  const virtualItems = virtualizer.getVirtualItems();
  const lastRendered = virtualItems.length > 0 ? virtualItems[virtualItems.length - 1]!.index : -1;
  useEffect(() => {
    if (posts.more && lastRendered >= 0 && lastRendered >= entries.length - 1 - LOAD_WITHIN) void posts.loadMore();
  }, [posts.more, lastRendered, entries.length]); // eslint-disable-line react-hooks/exhaustive-deps

  const entryIndexOf = useCallback((id: number) => entries.findIndex((entry) => entry.kind === "post" && entry.post.id === id), [entries]);
  const reveal = useCallback(
    (id: number, focus: boolean) => {
      const at = entryIndexOf(id);
      if (at < 0) return;
      const above = entries[at - 1];
      virtualizer.scrollToIndex(above?.kind === "heading" ? at - 1 : at, { align: "auto" });
      if (!focus) return;
      let tries = 0;
      const focusRow = () => {
        const row = listRef.current?.querySelector<HTMLElement>(`[data-post="${id}"]`);
        if (row) row.focus({ preventScroll: true });
        else if (tries++ < 20) requestAnimationFrame(focusRow);
      };
      requestAnimationFrame(focusRow);
    },
    [entries, entryIndexOf, virtualizer],
  );

  // ---- Selection, marking read and the held bookmark --------------------------------------
  const select = useCallback((id: number | null) => live.current.selectPost(id), []);
  useEffect(() => {
    if (selected === null) return;
    const timer = setTimeout(() => {
      const post = posts.loader.getSnapshot().items.find((item) => item.id === selected);
      if (!post || post.read || live.current.place.item !== selected) return;
      posts.loader.patch(selected, { read: true });
      commands.setFeedItemsRead([selected], true).catch(() => undefined);
    }, MARK_READ_MS);
    return () => clearTimeout(timer);
  }, [selected, posts.loader]);

  const [held, setHeld] = useState<HeldBookmark | null>(null);
  const bookmarkId = open?.bookmark_id ?? null;
  useEffect(() => {
    setHeld(null);
    if (bookmarkId === null) return;
    let current = true;
    (commands.getBookmarks({}, { id: bookmarkId, limit: 1 }) as Promise<{ items?: HeldBookmark[] }>).then(
      (page) => {
        if (current) setHeld(page.items?.[0] ?? null);
      },
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [bookmarkId, selected]);

  // ---- Moving -----------------------------------------------------------------------------
  const pendingMove = useRef<number | null>(null);
  const slide = useRef<number>(0);
  const go = useCallback(
    (id: number, direction: number) => {
      const focusInList = listRef.current?.contains(document.activeElement) ?? false;
      if (!reducedMotion() && direction !== 0) {
        const sheet = sheetRef.current;
        const peek = peekRef.current;
        let distance = (sheet?.clientHeight ?? 600) + 24;
        if (direction > 0 && sheet && peek) {
          const top = sheet.getBoundingClientRect().top;
          const peekTop = peek.getBoundingClientRect().top;
          if (peekTop < sheet.getBoundingClientRect().bottom) distance = peekTop - top;
        }
        slide.current = direction > 0 ? distance : -distance;
      } else slide.current = 0;
      select(id);
      reveal(id, focusInList);
    },
    [reveal, select],
  );
  const move = useCallback(
    (step: 1 | -1) => {
      const list = posts.loader.getSnapshot().items;
      if (list.length === 0) return;
      const at = selected === null ? -1 : list.findIndex((post) => post.id === selected);
      if (at < 0) {
        const target = step > 0 ? list[0]! : list[list.length - 1]!;
        go(target.id, 0);
        return;
      }
      const next = at + step;
      if (next >= list.length) {
        if (!posts.loader.getSnapshot().more) return;
        pendingMove.current = list.length;
        void posts.loader.loadMore().then((came) => {
          const target = pendingMove.current;
          pendingMove.current = null;
          const now = posts.loader.getSnapshot().items;
          if (came && target !== null && now[target]) go(now[target]!.id, 1);
        });
        return;
      }
      if (next < 0) return;
      go(list[next]!.id, step);
    },
    [selected, posts.loader, go],
  );

  // The new sheet slides in from where the peek was (or from below), unless motion is reduced.
  useLayoutEffect(() => {
    const distance = slide.current;
    slide.current = 0;
    const sheet = sheetRef.current?.querySelector<HTMLElement>(".nt-sheet-body");
    if (!distance || !sheet || typeof sheet.animate !== "function") return;
    sheet.animate([{ transform: `translateY(${distance}px)` }, { transform: "translateY(0)" }], { duration: SLIDE_MS, easing: SLIDE_EASING });
    sheetRef.current?.scrollTo({ top: 0 });
  }, [selected]);

  // ---- Actions ----------------------------------------------------------------------------
  const alert = useCallback((failure: unknown) => live.current.setNotice({ text: errorText(failure), alert: true }), []);
  const save = useCallback(
    (key: SaveKey) => {
      if (!open) return;
      void savePost(key, open, held, {
        saveFeedItem: (id, where, favorite) => commands.saveFeedItem(id, where, favorite) as Promise<SaveAnswer>,
        bulkUpdate: (ids, change) => commands.bulkUpdate(ids, change) as Promise<{ command?: number | null } | null>,
        trashBookmark: async (id) => {
          const reply = (await commands.trashBookmark(id)) as { bookmark?: HeldBookmark } | HeldBookmark | null;
          return reply && "bookmark" in reply && reply.bookmark ? reply.bookmark : (reply as HeldBookmark | null);
        },
        deleteForever: (id) => commands.deleteForever(id),
        undo: (command) => live.current.undo(command),
        notice: (notice) => live.current.setNotice(notice),
        held: (bookmark) => {
          setHeld(bookmark);
          posts.loader.patch(open.id, { bookmark_id: bookmark.id, read: true });
        },
        showBookmark: (id) => live.current.showBookmark(id),
      });
    },
    [open, held, posts.loader],
  );
  const toggleRead = useCallback(() => {
    if (!open) return;
    const read = !open.read;
    posts.loader.patch(open.id, { read });
    commands.setFeedItemsRead([open.id], read).catch((failure: unknown) => {
      posts.loader.patch(open.id, { read: !read });
      alert(failure);
    });
  }, [open, posts.loader, alert]);
  const markAll = useCallback(async () => {
    if (!canMarkAll) return;
    let upTo: string | null = null;
    for (const feed of shown) if (feed.newest_at && (upTo === null || feed.newest_at > upTo)) upTo = feed.newest_at;
    try {
      const answer = (await commands.markFeedRead(openFeedUid, upTo)) as number | { count?: number };
      posts.loader.patchAll((post) => (post.read ? post : { ...post, read: true }));
      live.current.setNotice({ text: markedReadText(typeof answer === "number" ? answer : (answer?.count ?? 0)) });
    } catch (failure) {
      alert(failure);
    }
  }, [canMarkAll, shown, openFeedUid, posts.loader, alert]);
  const refresh = useCallback(() => {
    if (refreshing) return;
    commands.refreshFeeds(openFeedUid).catch(alert);
  }, [refreshing, openFeedUid, alert]);
  const openPostAddress = open?.url ? safeHref(open.url) : undefined;
  const openInBrowser = useCallback(() => {
    if (openPostAddress) live.current.openUrl(openPostAddress);
  }, [openPostAddress]);
  // Into the reader frame itself, so that the arrows and Page Down scroll the article.
  const focusArticle = useCallback(() => {
    const frame = articleRef.current?.querySelector("iframe");
    if (frame?.contentWindow) frame.contentWindow.focus();
    else articleRef.current?.focus();
  }, []);
  const escapeArticle = useCallback(() => {
    if (live.current.narrow) select(null);
    else if (expanded) setExpanded(false);
    else if (selected !== null) reveal(selected, true);
  }, [expanded, selected, select, reveal]);

  // ---- Keys on the window -----------------------------------------------------------------
  const keys = useRef({ move, save, toggleRead, markAll, refresh, openInBrowser, focusArticle, escapeArticle, open, searchApplied, today: place.today, narrow, blocked, setExpanded, items });
  keys.current = { move, save, toggleRead, markAll, refresh, openInBrowser, focusArticle, escapeArticle, open, searchApplied, today: place.today, narrow, blocked, setExpanded, items };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.isComposing || event.keyCode === 229) return;
      const k = keys.current;
      if (k.blocked || document.querySelector("dialog[open], [role=menu]") !== null) return;
      const command = event.ctrlKey || event.metaKey;
      if (command && !event.shiftKey && !event.altKey && (event.code === "KeyR" || event.key.toLowerCase() === "r")) {
        event.preventDefault();
        k.refresh();
        return;
      }
      if (inField(event.target) || command || event.altKey) return;
      const target = event.target instanceof HTMLElement ? event.target : null;
      const inArticle = target !== null && articleRef.current !== null && articleRef.current.contains(target);
      const onControl = target !== null && target.closest("button, a, [role=option]") !== null && !target.matches("[role=option]");
      const key = event.key;
      const letter = key.length === 1 ? key.toLowerCase() : key;
      const once = (run: () => void) => {
        event.preventDefault();
        if (!event.repeat) run();
      };
      if ((letter === "j" || key === "ArrowDown") && !inArticle) return once(() => k.move(1));
      if ((letter === "k" || key === "ArrowUp") && !inArticle) return once(() => k.move(-1));
      if ((key === " " || key === "Enter") && !inArticle && !onControl) {
        return once(() => {
          if (k.open) k.focusArticle();
          else if (k.items[0]) k.move(1);
        });
      }
      if (key === "Escape" && inArticle) return once(k.escapeArticle);
      if (event.shiftKey && letter === "a") {
        if (k.searchApplied || k.today) return;
        return once(() => void k.markAll());
      }
      if (event.shiftKey) return;
      if (letter === "s") return once(() => k.save("S"));
      if (letter === "r") return once(() => k.save("R"));
      if (letter === "f") return once(() => k.save("F"));
      if (letter === "u") return once(k.toggleRead);
      if (letter === "e") return once(() => !k.narrow && k.open && k.setExpanded((before) => !before));
      if (letter === "o" && k.open?.url) return once(k.openInBrowser);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  useEffect(() => {
    if (!open) setExpanded(false);
  }, [open]);
  useEffect(() => {
    if (searchOpen) searchRef.current?.focus();
  }, [searchOpen]);

  // ---- Drawing ----------------------------------------------------------------------------
  const noFeeds = feeds !== null && feeds.length === 0;
  let empty: ReactNode = null;
  if (posts.loaded && items.length === 0) {
    if (noFeeds) {
      empty = (
        <div className="nt-feeds-empty">
          <Rss size={28} aria-hidden />
          <h3>{t("feeds.none.title")}</h3>
          <p>{t("feeds.none.text")}</p>
          <button type="button" className="nt-btn nt-btn-primary" onClick={props.followSite}>
            {t("feeds.followButton")}
          </button>
        </div>
      );
    } else if (unreadOnly && !searchApplied && shown.some((feed) => feed.total > 0)) {
      empty = (
        <div className="nt-feeds-empty">
          <CheckCheck size={28} aria-hidden />
          <h3>{t("feeds.notice.allRead")}</h3>
          <button
            type="button"
            className="nt-btn nt-btn-secondary"
            onClick={() => {
              setUnreadOnly(false);
              writePref("feeds.show", "all");
            }}
          >
            {t("feeds.showAll")}
          </button>
        </div>
      );
    } else {
      empty = <div className="nt-feeds-empty">{searchApplied ? <p>{t("feeds.noMatch", { query: applied.trim() })}</p> : <p>{t("feeds.empty")}</p>}</div>;
    }
  }

  const listHidden = narrow && open !== undefined;
  const stageHidden = narrow && open === undefined;
  const showFilter = (next: boolean) => {
    setUnreadOnly(next);
    writePref("feeds.show", next ? "unread" : "all");
  };

  const listPane = (
    <section className={`nt-feeds-list${expanded && !narrow ? " nt-collapsed" : ""}`} hidden={listHidden} aria-label={title}>
      <header className="nt-feeds-head">
        <div className="nt-feeds-titlebar">
          <h2 className="nt-feeds-title" dir="auto">
            {title}
          </h2>
          <IconButton label={t("feeds.menu.markRead")} title={`${t("feeds.menu.markRead")} (${shiftKeyText("A")})`} className="nt-round" disabled={!canMarkAll} onClick={() => void markAll()}>
            <CheckCheck size={16} aria-hidden />
          </IconButton>
          <IconButton label={t("feeds.refresh")} title={`${t("feeds.refresh")} (${ctrlKeyText("R")})`} className={`nt-round${refreshing ? " nt-spinning" : ""}`} disabled={refreshing} onClick={refresh}>
            <RefreshCw size={16} aria-hidden />
          </IconButton>
          <IconButton label={t("feeds.search")} title={t("feeds.search")} className="nt-round" aria-pressed={searchOpen} onClick={() => setSearchOpen((before) => !before)}>
            <Search size={16} aria-hidden />
          </IconButton>
        </div>
        <div className="nt-feeds-statusrow">
          <span className={`nt-feeds-status${status.warning ? " nt-warning" : ""}`} data-status="">
            {status.text}
          </span>
          <div role="group" aria-label={t("feeds.show")} className="nt-segmented nt-feeds-show">
            <button type="button" aria-pressed={unreadOnly} onClick={() => showFilter(true)}>
              {t("feeds.unread")}
            </button>
            <button type="button" aria-pressed={!unreadOnly} onClick={() => showFilter(false)}>
              {t("feeds.allPosts")}
            </button>
          </div>
        </div>
        {searchOpen ? (
          <div className="nt-feeds-search">
            <Search size={14} aria-hidden />
            <input
              ref={searchRef}
              type="search"
              aria-label={t("feeds.search")}
              placeholder={t("feeds.searchPlaceholder")}
              value={typed}
              onChange={(event) => setTyped(event.target.value)}
              onKeyDown={(event) => {
                if (event.key !== "Escape") return;
                event.preventDefault();
                event.stopPropagation();
                if (typed !== "") setTyped("");
                else setSearchOpen(false);
              }}
            />
            {typed !== "" ? (
              <IconButton label={t("feeds.clearSearch")} size={24} onClick={() => setTyped("")}>
                <X size={14} aria-hidden />
              </IconButton>
            ) : null}
          </div>
        ) : null}
      </header>
      <div ref={listRef} className="nt-feeds-scroll pane-scroll">
        {empty}
        {entries.length > 0 ? (
          <div role="listbox" aria-label={title} className="nt-post-list" style={{ height: virtualizer.getTotalSize() }}>
            {virtualItems.map((item) => {
              const entry = entries[item.index] as Entry;
              return (
                <div key={item.key} data-index={item.index} ref={virtualizer.measureElement} className="nt-post-slot" style={{ transform: `translateY(${item.start}px)` }}>
                  {entry.kind === "heading" ? (
                    <div className="nt-day-heading" role="presentation">
                      {dayHeading(entry.day)}
                    </div>
                  ) : (
                    <PostRow
                      post={entry.post}
                      feed={feedsByUid.get(entry.post.feed_uid)}
                      selected={entry.post.id === selected}
                      first={selected === null && entry.index === 0}
                      afterHeading={entries[item.index - 1]?.kind === "heading"}
                      onPress={() => go(entry.post.id, 0)}
                      onEnter={() => {
                        go(entry.post.id, 0);
                        let tries = 0;
                        const focus = () => {
                          if (articleRef.current) focusArticle();
                          else if (tries++ < 20) requestAnimationFrame(focus);
                        };
                        requestAnimationFrame(focus);
                      }}
                    />
                  )}
                </div>
              );
            })}
          </div>
        ) : null}
      </div>
    </section>
  );

  const atLast = index >= 0 && index === items.length - 1 && !posts.more;
  const next = index >= 0 ? items[index + 1] : undefined;
  const stage = (
    <section className="nt-feeds-stage" hidden={stageHidden} aria-label={open?.title || t("feeds.article")} style={sheetStyle}>
      <div className="nt-sheet-toolbar">
        {narrow ? (
          <IconButton label={t("feeds.back")} title={`${t("feeds.back")} (Esc)`} className="nt-round" onClick={() => select(null)}>
            <ArrowLeft size={16} aria-hidden />
          </IconButton>
        ) : open ? (
          <IconButton label={expanded ? t("feeds.collapse") : t("feeds.expand")} title={`${expanded ? t("feeds.collapse") : t("feeds.expand")} (E)`} className="nt-round" aria-pressed={expanded} onClick={() => setExpanded((before) => !before)}>
            {expanded ? <Minimize2 size={16} aria-hidden /> : <Maximize2 size={16} aria-hidden />}
          </IconButton>
        ) : null}
        <IconButton label={t("feeds.previous")} title={`${t("feeds.previous")} (K)`} className="nt-round" disabled={index <= 0} onClick={() => move(-1)}>
          <ChevronUp size={16} aria-hidden />
        </IconButton>
        <IconButton label={t("feeds.next")} title={`${t("feeds.next")} (J)`} className="nt-round" disabled={atLast || items.length === 0} onClick={() => move(1)}>
          <ChevronDown size={16} aria-hidden />
        </IconButton>
        <span className="nt-sheet-spacer" />
        {open ? (
          <>
            <IconButton label={open.bookmark_id !== null ? t("feeds.savedLabel") : t("feeds.save")} title={`${open.bookmark_id !== null ? t("feeds.savedLabel") : t("feeds.save")} (S)`} className="nt-round" aria-pressed={open.bookmark_id !== null} onClick={() => save("S")}>
              {open.bookmark_id !== null ? <BookmarkCheck size={16} aria-hidden /> : <BookmarkIcon size={16} aria-hidden />}
            </IconButton>
            <IconButton label={t("feeds.readLater")} title={`${t("feeds.readLater")} (R)`} className="nt-round" aria-pressed={Boolean(held?.reading_at)} onClick={() => save("R")}>
              <Glasses size={16} aria-hidden />
            </IconButton>
            <IconButton label={t("feeds.favorite")} title={`${t("feeds.favorite")} (F)`} className="nt-round" aria-pressed={Boolean(held?.is_favorite)} onClick={() => save("F")}>
              <Heart size={16} aria-hidden />
            </IconButton>
            <span className="nt-sheet-divider" aria-hidden />
            <IconButton label={t("feeds.open")} title={`${t("feeds.open")} (O)`} className="nt-round" disabled={!openPostAddress} onClick={openInBrowser}>
              <ExternalLink size={16} aria-hidden />
            </IconButton>
            <TextThemePanel choice={readerState.choice} look={readerState.look} narrow={narrow} change={readerState.setChoice} />
          </>
        ) : null}
      </div>
      <div ref={sheetRef} className="nt-sheet pane-scroll">
        {open ? (
          <div className="nt-sheet-body">
            <PostArticle key={open.id} post={open} feed={openFeed} articleRef={articleRef} openFeed={props.openFeed} onOpen={props.openUrl} />
            <div className="nt-sheet-nav">
              <button type="button" className="nt-btn nt-btn-secondary" disabled={index <= 0} onClick={() => move(-1)}>
                {t("feeds.previous")} <KeyCap>K</KeyCap>
              </button>
              <button type="button" className="nt-btn nt-btn-secondary" disabled={atLast} onClick={() => move(1)}>
                {t("feeds.next")} <KeyCap>J</KeyCap>
              </button>
            </div>
            {next ? (
              <button ref={peekRef} type="button" className="nt-peek" onClick={() => go(next.id, 1)}>
                <span className="nt-feed-chip">
                  {feedsByUid.get(next.feed_uid) ? <FeedIcon feed={feedsByUid.get(next.feed_uid)!} size={16} /> : null}
                  <span dir="auto">{feedsByUid.get(next.feed_uid) ? feedDisplayName(feedsByUid.get(next.feed_uid)!) : ""}</span>
                </span>
                <span className="nt-peek-title" dir="auto">
                  {next.title}
                </span>
              </button>
            ) : null}
          </div>
        ) : (
          <div className="nt-sheet-none">
            <h3>{t("feeds.pick")}</h3>
            <p>{t("feeds.pickHint")}</p>
          </div>
        )}
      </div>
    </section>
  );

  return (
    <div className={`nt-feeds-page${narrow ? " nt-narrow" : ""}`} data-feeds-page="">
      <div className="nt-feeds-panes">
        {listPane}
        {stage}
      </div>
      {props.footer}
    </div>
  );
}


// ---- The open post's article -------------------------------------------------------------

// The feed's article, made safe by the reader's feed path and drawn by the reader frame, with the
// feed chip, the byline and the lead picture above its text.
function PostArticle({ post, feed, articleRef, openFeed, onOpen }: { post: Post; feed: Feed | undefined; articleRef: React.RefObject<HTMLDivElement | null>; openFeed: (uid: string | null) => void; onOpen: (url: string) => void }) {
  const [state, setState] = useState<{ state: "loading" } | { state: "ready"; feedArticle: FeedArticle; article: ReaderArticle; full: boolean } | { state: "failed"; text: string }>({ state: "loading" });
  const site = feed ? feedDisplayName(feed) : null;
  useEffect(() => {
    let current = true;
    setState({ state: "loading" });
    (commands.getFeedArticle(post.id) as Promise<FeedArticle>).then(
      (answer) => current && setState({ state: "ready", feedArticle: answer, article: feedArticleToReader(answer, site), full: false }),
      (failure: unknown) => current && setState({ state: "failed", text: errorText(failure) }),
    );
    return () => {
      current = false;
    };
  }, [post.id]); // eslint-disable-line react-hooks/exhaustive-deps
  const ready = state.state === "ready" ? state : null;
  const address = post.url ? (safeHref(post.url) ?? null) : null;
  const loadFull =
    ready && !ready.full && !ready.feedArticle.full && address
      ? async () => {
          const outcome = await readBookmark({ id: 0, url: address, offline_at: null }, true);
          if (!outcome.ok) throw new Error(failureText(outcome.failure));
          setState({ ...ready, article: { ...outcome.article, site: outcome.article.site ?? site }, full: true });
        }
      : undefined;
  const text = useMemo(() => (ready ? (new DOMParser().parseFromString(ready.article.html, "text/html").body.textContent ?? "") : ""), [ready]);
  const date = postDate(post);
  const author = (ready?.full ? ready.article.author : null) || post.author;
  // Each part isolated, so an author in another script does not pull the numbers beside it.
  const parts = [date, author, ready ? translate("reader.minutes", { count: readingMinutes(ready.article.words) }) : null].filter((part): part is string => Boolean(part));
  const byline = parts.length > 0 ? parts.map((part, at) => (
    <span key={at}>
      {at > 0 ? " · " : null}
      <bdi>{part}</bdi>
    </span>
  )) : null;
  const leadShown = Boolean(post.thumbnail_url) && !(ready && (ready.full || startsWithPicture(ready.feedArticle.html ?? "")));
  const excerpt = (post.excerpt ?? "").replace(/\s+/g, " ").trim();
  const caption = excerpt && !(ready && startsWithExcerpt(text, excerpt)) ? excerpt : "";
  const chip = feed ? (
    <button
      type="button"
      onClick={() => openFeed(feed.uid)}
      style={{ display: "inline-flex", alignItems: "center", gap: 6, maxWidth: "100%", padding: "3px 10px 3px 4px", borderRadius: 999, border: "1px solid var(--nt-read-border)", background: "var(--nt-read-panel)", color: "var(--nt-read-ink)", font: "inherit", fontSize: 12, cursor: "pointer" }}
    >
      <span style={{ display: "inline-grid", placeItems: "center", width: 16, height: 16, borderRadius: "50%", overflow: "hidden", background: "var(--nt-read-well)", lineHeight: 1, flex: "none" }}>
        <FeedIcon feed={feed} size={16} />
      </span>
      <span dir="auto" style={{ overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>
        {feedDisplayName(feed)}
      </span>
    </button>
  ) : null;
  return (
    <div
      ref={articleRef}
      tabIndex={-1}
      className="nt-post-article"
      data-article=""
    >
      {state.state === "failed" ? (
        <>
          {chip}
          <h1 className="nt-article-title" dir="auto">
            {post.title}
          </h1>
          <p role="alert" className="nt-error-line">
            {state.text}
          </p>
        </>
      ) : (
        <ReaderFrame
          url={address ?? `about:blank#post-${post.id}`}
          title={post.title ?? ""}
          article={ready?.article ?? null}
          fetches={false}
          header={chip}
          byline={byline ? <p className="nt-article-byline">{byline}</p> : null}
          lead={
            leadShown ? (
              <figure style={{ margin: "0 0 20px" }}>
                <LeadPicture post={post} />
                {caption ? <figcaption style={{ color: "var(--nt-read-muted)", fontSize: 13, lineHeight: 1.5, marginTop: 8 }} dir="auto">{caption}</figcaption> : null}
              </figure>
            ) : caption ? (
              <p className="nt-article-description" dir="auto">
                {caption}
              </p>
            ) : null
          }
          {...(loadFull ? { onLoadFull: loadFull } : {})}
          onOpen={onOpen}
        />
      )}
    </div>
  );
}

// 680 : 382, hidden when the picture fails.
function LeadPicture({ post }: { post: Post }) {
  const source = usePictureSource("post-thumb", post.id, post.thumbnail_url);
  const [failed, setFailed] = useState(false);
  if (!source.src || failed) return null;
  return (
    <div style={{ aspectRatio: "680 / 382", borderRadius: 10, overflow: "hidden", background: "var(--nt-read-well)" }}>
      <img
        src={source.src}
        alt=""
        referrerPolicy="no-referrer"
        decoding="async"
        style={{ width: "100%", height: "100%", objectFit: "cover", display: "block" }}
        onLoad={source.onLoad}
        onError={() => {
          source.onError();
          if (source.failed) setFailed(true);
        }}
      />
    </div>
  );
}
