// Reading mode: a quiet reader over the whole window, with a queue of articles on the left
// (the Reading list, or the bookmarks of the section that was open) and the current article on
// the right. It keeps reading progress, fetches the next article ahead, can keep offline copies
// by itself, and moves with J and K.

import { BookOpen, ExternalLink, ListOrdered, Trash2, ArrowRight, Check } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { commands, listen } from "../api/api";
import { dragRegionMouseDown } from "../desktop/WindowBar";
import { translate } from "../i18n/i18n";
import type { Bookmark, BookmarkPage, LibraryCounts } from "../library/types";
import { deleteKeyLabel, isDeleteKey, isKey } from "../shared/view";
import { Button, HelpLink } from "../ui/primitives";
import { OfflineButton, TextThemePanel } from "./controls";
import { useReaderLookState } from "./look";
import { cachedPage, onWordCounts, readingMinutes, type Failure, type ReaderArticle } from "./pipeline";
import { useProgressTracker } from "./progress";
import { nextAfterRemoval, queueSnapshot, queueSummary } from "./queue";
import { ReaderFrame, type LoadState, type Scroller } from "./ReaderFrame";
import { failureText, shortDate } from "./texts";
import type { Reading, ReadingRequest } from "./useReading";

export const REVEAL_MS = 260;
export const REVEAL_REDUCED_MS = 150;
export const READING_PAGE = 200;
export const READING_HELD = 1000;
export const REFETCH_MS = 250;
export const AHEAD = 3;

const reducedMotion = () => typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;

function inField(target: EventTarget | null): boolean {
  const element = target as Element | null;
  return !!element && typeof element.closest === "function" && element.closest("input, textarea, select, [contenteditable=''], [contenteditable=true]") !== null;
}

export interface SectionSource {
  name: string;
  isReading: boolean;
  available: boolean;
  bookmarks: readonly Bookmark[];
  hasMore: boolean;
  loadMore: () => void;
}

export interface ReadingModeProps {
  request: ReadingRequest;
  reading: Reading;
  narrow: boolean;
  section: SectionSource;
  open: (url: string) => void;
  markRead: (bookmark: Bookmark) => void;
  removeFromReading: (bookmark: Bookmark) => void;
  covers: (on: boolean) => void;
  windowBar?: React.ReactNode;
}

// Every bookmark in Reading, fetched again shortly after any change.
function useReadingList(enabled: boolean): { bookmarks: Bookmark[] | null; unread: number | null } {
  const [bookmarks, setBookmarks] = useState<Bookmark[] | null>(null);
  const [unread, setUnread] = useState<number | null>(null);
  useEffect(() => {
    if (!enabled) return;
    let live = true;
    let generation = 0;
    const fetchAll = async () => {
      const mine = ++generation;
      try {
        const held: Bookmark[] = [];
        let after: unknown = undefined;
        for (;;) {
          const page = (await commands.getBookmarks({ reading: true }, { sort: "newest", limit: READING_PAGE, ...(after ? { after } : {}) })) as BookmarkPage;
          held.push(...page.items);
          if (!page.next || held.length >= READING_HELD) break;
          after = page.next;
        }
        const counts = (await commands.getCounts().catch(() => null)) as LibraryCounts | null;
        if (!live || mine !== generation) return;
        setBookmarks(held);
        if (counts) setUnread(counts.reading_unread);
      } catch (error) {
        // What is shown stays.
        console.error("Reading the Reading list failed", error);
      }
    };
    void fetchAll();
    let timer: number | undefined;
    const later = () => {
      window.clearTimeout(timer);
      timer = window.setTimeout(() => void fetchAll(), REFETCH_MS);
    };
    const stops = ["bookmark-changed", "bookmarks-changed", "library-invalidated"].map((event) => listen(event, later));
    return () => {
      live = false;
      window.clearTimeout(timer);
      stops.forEach((stop) => stop());
    };
  }, [enabled]);
  return { bookmarks, unread };
}

function useOnline(): boolean {
  const [online, setOnline] = useState(() => navigator.onLine);
  useEffect(() => {
    const change = () => setOnline(navigator.onLine);
    window.addEventListener("online", change);
    window.addEventListener("offline", change);
    return () => {
      window.removeEventListener("online", change);
      window.removeEventListener("offline", change);
    };
  }, []);
  return online;
}

function useWordCounts(): number {
  const [version, setVersion] = useState(0);
  useEffect(() => onWordCounts(() => setVersion((v) => v + 1)), []);
  return version;
}

const isConnectionFailure = (failure: Failure | null | undefined) => !!failure && (failure.reason === "network" || failure.reason === "timeout");

export function ReadingMode({ request, reading, narrow, section, open, markRead, removeFromReading, covers, windowBar }: ReadingModeProps) {
  const { choice, setChoice, look } = useReaderLookState();
  const [source, setSource] = useState<"reading" | "section">(section.isReading ? "reading" : request.source);
  const list = useReadingList(source === "reading");
  const incoming = source === "reading" ? list.bookmarks : section.bookmarks;
  const [order, setOrder] = useState<number[]>([]);
  const [removed, setRemoved] = useState<ReadonlySet<number>>(new Set());
  const [currentId, setCurrentId] = useState<number | null>(null);
  const currentIndex = useRef(0);
  const online = useOnline();
  useWordCounts();

  const byId = useMemo(() => new Map((incoming ?? []).map((b) => [b.id, b])), [incoming]);
  useEffect(() => {
    if (!incoming) return;
    setOrder((before) => queueSnapshot(before, incoming.map((b) => b.id)));
    setRemoved(new Set());
  }, [incoming]);
  const queue = useMemo(() => order.map((id) => byId.get(id)).filter((b): b is Bookmark => b !== undefined && !removed.has(b.id)), [order, byId, removed]);

  // The current bookmark: the start, else (Reading) the first unread, else the first; when it
  // leaves, the one now at its place.
  useEffect(() => {
    if (queue.length === 0) return;
    if (currentId !== null && queue.some((b) => b.id === currentId)) {
      currentIndex.current = queue.findIndex((b) => b.id === currentId);
      return;
    }
    let next: Bookmark | undefined;
    if (currentId === null) {
      next = (request.start !== null ? queue.find((b) => b.id === request.start) : undefined) ?? (source === "reading" ? queue.find((b) => !b.read_at) : undefined) ?? queue[0];
    } else next = queue[Math.min(currentIndex.current, queue.length - 1)];
    if (next) {
      currentIndex.current = queue.indexOf(next);
      setCurrentId(next.id);
    }
  }, [queue, currentId, request.start, source]);

  const current = queue.find((b) => b.id === currentId) ?? null;
  const index = current ? queue.indexOf(current) : -1;

  // ---- Entering and leaving ----
  const root = useRef<HTMLDivElement>(null);
  const [phase, setPhase] = useState<"entering" | "open" | "leaving">("entering");
  const reveal = useRef<Animation | null>(null);
  const origin = useRef(reading.readingOrigin() ?? { x: window.innerWidth - 60, y: 40 }).current;
  const radius = Math.max(...[[0, 0], [window.innerWidth, 0], [0, window.innerHeight], [window.innerWidth, window.innerHeight]].map(([x, y]) => Math.hypot(x! - origin.x, y! - origin.y)));
  useLayoutEffect(() => {
    const element = root.current;
    if (!element) return;
    const reduce = reducedMotion();
    const animation = reduce
      ? element.animate([{ opacity: 0 }, { opacity: 1 }], { duration: REVEAL_REDUCED_MS, easing: "linear" })
      : element.animate([{ clipPath: `circle(0px at ${origin.x}px ${origin.y}px)` }, { clipPath: `circle(${radius}px at ${origin.x}px ${origin.y}px)` }], { duration: REVEAL_MS, easing: "cubic-bezier(0, 0, 0.2, 1)" });
    animation.onfinish = () => {
      setPhase("open");
      covers(true);
    };
    reveal.current = animation;
    element.querySelector<HTMLElement>(".nt-queue-item[tabindex='0']")?.focus();
    return () => {
      animation.cancel();
      covers(false);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const leave = useCallback(() => {
    if (phase === "leaving") return;
    // Left while still opening: the reveal must not finish afterwards and cover the window
    // again behind a closed reading mode.
    reveal.current?.cancel();
    setPhase("leaving");
    covers(false);
    const element = root.current;
    const reduce = reducedMotion();
    if (!element || typeof element.animate !== "function") return reading.closeReading();
    const animation = reduce
      ? element.animate([{ opacity: 1 }, { opacity: 0 }], { duration: REVEAL_REDUCED_MS, easing: "linear", fill: "forwards" })
      : element.animate([{ clipPath: `circle(${radius}px at ${origin.x}px ${origin.y}px)` }, { clipPath: `circle(0px at ${origin.x}px ${origin.y}px)` }], { duration: REVEAL_MS, easing: "cubic-bezier(0.4, 0, 1, 1)", fill: "forwards" });
    animation.onfinish = () => reading.closeReading();
  }, [phase, covers, reading, radius, origin.x, origin.y]);

  // ---- The article ----
  const [status, setStatus] = useState<LoadState | null>(null);
  const [scroller, setScroller] = useState<Scroller | null>(null);
  const [attempt, setAttempt] = useState(0);
  const [live, setLive] = useState(false);
  const [busy, setBusy] = useState(false);
  const [drawer, setDrawer] = useState(false);
  const shownFor = status && current && status.url === current.url ? status : null;
  const article: ReaderArticle | null = shownFor?.kind === "article" ? shownFor.article : null;
  const ready = article !== null;
  const progress = useProgressTracker(current, scroller, ready);
  const offlineAt = current ? reading.offlineAt(current) : null;
  useEffect(() => setLive(false), [currentId]);

  // Back to where the person left off.
  useEffect(() => {
    if (!ready || !scroller || !current) return;
    const stored = current.reading_progress;
    if (stored > 0 && stored < 1) {
      const element = scroller.element;
      element.scrollTop = stored * (element.scrollHeight - element.clientHeight);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ready, scroller, current?.id]);

  // The next article is read ahead into the reader's cache.
  const next = index >= 0 ? queue[index + 1] : undefined;
  useEffect(() => {
    if (ready && next && !reading.offlineAt(next) && online) void cachedPage(next.url).catch(() => undefined);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ready, next?.id, online]);

  // Kept offline once per visit, quietly, when the setting says so.
  const [saveOffline, setSaveOffline] = useState(false);
  useEffect(() => {
    (commands.getAppSettings() as Promise<{ reading_save_offline?: boolean }>).then(
      (settings) => setSaveOffline(settings.reading_save_offline === true),
      () => undefined,
    );
  }, []);
  const savedThisVisit = useRef(new Set<number>());
  useEffect(() => {
    if (!saveOffline || !current || !article || shownFor?.kind !== "article" || shownFor.offlineAt !== null) return;
    if (current.reading_at === null || reading.offlineAt(current) !== null || savedThisVisit.current.has(current.id)) return;
    savedThisVisit.current.add(current.id);
    void reading.saveOfflineCopy(current, article, true);
  }, [saveOffline, current, article, shownFor, reading]);

  // Back online: a page that failed for want of a connection is read again.
  const failure = shownFor?.kind === "failed" ? shownFor.failure : null;
  const failed = shownFor?.kind === "failed";
  useEffect(() => {
    if (online && failed && isConnectionFailure(failure)) setAttempt((n) => n + 1);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [online]);

  // In a section, more is loaded as the end comes near.
  useEffect(() => {
    if (source === "section" && section.hasMore && index >= 0 && index >= queue.length - AHEAD) section.loadMore();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [source, index, queue.length, section.hasMore]);

  // ---- Moving ----
  const queueList = useRef<HTMLDivElement>(null);
  const articlePane = useRef<HTMLDivElement>(null);
  const move = useCallback(
    (to: number, focusItem: boolean) => {
      const target = queue[Math.max(0, Math.min(queue.length - 1, to))];
      if (!target) return;
      currentIndex.current = queue.indexOf(target);
      setCurrentId(target.id);
      if (focusItem) requestAnimationFrame(() => queueList.current?.querySelector<HTMLElement>(`[data-id="${target.id}"]`)?.focus());
    },
    [queue],
  );
  const focusArticle = () => {
    const frame = articlePane.current?.querySelector<HTMLIFrameElement>("iframe:not([hidden])");
    if (frame) frame.focus();
    else articlePane.current?.focus();
  };
  const inQueue = () => !!queueList.current?.contains(document.activeElement);

  const remove = useCallback(
    (bookmark: Bookmark) => {
      removeFromReading(bookmark);
      const nextId = nextAfterRemoval(queue.map((b) => b.id), bookmark.id, source === "reading");
      if (source === "reading") setRemoved((before) => new Set(before).add(bookmark.id));
      if (nextId !== null) {
        currentIndex.current = Math.max(0, queue.findIndex((b) => b.id === nextId));
        setCurrentId(nextId);
      }
    },
    [queue, removeFromReading, source],
  );

  const markAndNext = (bookmark: Bookmark) => {
    markRead(bookmark);
    move(index + 1, inQueue());
  };

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (phase === "leaving" || event.isComposing || event.ctrlKey || event.metaKey || event.altKey || inField(event.target)) return;
      if (document.querySelector(".nt-viewer[open], .nt-popmenu, .nt-aa-panel, dialog[open]:not(.nt-viewer)")) return;
      if (event.repeat && !(isKey(event, "J") || isKey(event, "K"))) return;
      if (event.key === "Escape") {
        event.preventDefault();
        if (inQueue() || drawer) {
          if (drawer) setDrawer(false);
          else leave();
        } else queueList.current?.querySelector<HTMLElement>(".nt-queue-item[tabindex='0']")?.focus();
      } else if (isKey(event, "J") || isKey(event, "K")) {
        event.preventDefault();
        move(index + (isKey(event, "J") ? 1 : -1), inQueue());
      } else if (isKey(event, "O")) {
        event.preventDefault();
        if (current) open(current.url);
      } else if (isDeleteKey(event) && !event.shiftKey && current && current.reading_at !== null) {
        event.preventDefault();
        remove(current);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [phase, drawer, index, current, move, open, remove, leave]);

  const queueKeys = (event: ReactKeyboardEvent) => {
    const to = { ArrowDown: index + 1, ArrowUp: index - 1, Home: 0, End: queue.length - 1 }[event.key];
    if (to !== undefined) {
      event.preventDefault();
      move(to, true);
    } else if (event.key === "Tab" && !event.shiftKey) {
      event.preventDefault();
      setDrawer(false);
      focusArticle();
    }
  };

  const summary = queueSummary(queue, source === "reading" ? list.unread : null, (b) => readingMinutes(b.url));
  const sourceName = source === "reading" ? translate("nav.reading") : section.name;
  const canChoose = !section.isReading && section.available;
  const [sourceMenu, setSourceMenu] = useState<DOMRect | null>(null);

  const queuePane = (
    <aside className="nt-queue" data-drawer={narrow ? "" : undefined} aria-label={translate("readingMode.queue")}>
      <h2 className="nt-queue-heading">{translate("readingMode.queue")}</h2>
      {canChoose ? (
        <button type="button" className="nt-queue-source" aria-haspopup="menu" aria-label={translate("readingMode.source", { source: sourceName })} onClick={(event) => setSourceMenu(event.currentTarget.getBoundingClientRect())}>
          {sourceName} ▾
        </button>
      ) : (
        <p className="nt-queue-source">{sourceName}</p>
      )}
      {sourceMenu && (
        <SourceMenu
          anchor={sourceMenu}
          section={section.name}
          value={source}
          onClose={() => setSourceMenu(null)}
          choose={(value) => {
            setSource(value);
            setOrder([]);
            setCurrentId(null);
          }}
        />
      )}
      <p className="nt-queue-summary">{summary}</p>
      <div ref={queueList} role="listbox" aria-label={sourceName} className="nt-queue-list" onKeyDown={queueKeys}>
        {queue.map((bookmark, at) => {
          const isCurrent = bookmark.id === currentId;
          const minutes = readingMinutes(bookmark.url);
          const parts: string[] = [];
          if (bookmark.read_at) parts.push(`✓ ${translate("readingMode.done")}`);
          parts.push(bookmark.domain);
          if (isCurrent) {
            if (!shownFor || shownFor.kind === "loading") parts.push(translate("readingMode.opening"));
            else if (shownFor.kind === "failed") parts.push(!online && isConnectionFailure(shownFor.failure) ? translate("readingMode.waiting") : `↗ ${translate("readingMode.opensInBrowser")}`);
          } else {
            if (minutes !== null) parts.push(translate("readingMode.minutes", { count: minutes }));
            if (!bookmark.read_at && bookmark.reading_progress > 0) parts.push(translate("readingMode.percent", { percent: Math.round(bookmark.reading_progress * 100) }));
          }
          const bar = bookmark.read_at ? 1 : isCurrent ? progress : bookmark.reading_progress;
          return (
            <div
              key={bookmark.id}
              role="option"
              data-id={bookmark.id}
              aria-selected={isCurrent}
              tabIndex={isCurrent || (currentId === null && at === 0) ? 0 : -1}
              className="nt-queue-item"
              data-current={isCurrent ? "" : undefined}
              data-read={bookmark.read_at ? "" : undefined}
              onClick={() => {
                move(at, true);
                setDrawer(false);
              }}
            >
              <span className="nt-queue-title" dir="auto">
                {bookmark.title || bookmark.url}
              </span>
              <span className="nt-queue-line">{parts.join(" · ")}</span>
              {isCurrent && (
                <span className="nt-queue-bar" aria-hidden="true">
                  <span style={{ width: `${Math.round(bar * 100)}%` }} />
                </span>
              )}
            </div>
          );
        })}
      </div>
      <div className="nt-queue-keys" aria-hidden="true">
        <span>{translate("readingMode.keys")}</span>
        <span>{translate("readingMode.keysEsc")}</span>
        <span>{translate("readingMode.keysTab")}</span>
        <span>{translate("readingMode.keysRemove", { key: deleteKeyLabel() })}</span>
      </div>
    </aside>
  );

  const empty = incoming !== null && queue.length === 0;
  const failurePanel = (shown: Failure | null) => {
    const offlineWait = !online && isConnectionFailure(shown);
    return (
      <div className="nt-reading-failure" role="alert">
        <h2>{offlineWait ? translate("readingMode.offlineTitle") : translate("readingMode.failedTitle")}</h2>
        <p>
          {offlineWait ? (
            translate("readingMode.offlineText", { site: current?.domain ?? "" })
          ) : (
            <>
              {failureText(shown)} {translate("readingMode.failedTail")} <HelpLink topic="readingMode" onFailure={(text) => console.error(text)} />
            </>
          )}
        </p>
        <div className="nt-reading-failure-actions">
          {offlineWait ? (
            <Button look="primary" onClick={() => setAttempt((n) => n + 1)}>
              {translate("common.retry")}
            </Button>
          ) : (
            <>
              <Button look="primary" onClick={() => current && open(current.url)}>
                <ExternalLink size={14} aria-hidden="true" /> {translate("reader.openInBrowser")}
              </Button>
              {next && (
                <Button look="secondary" onClick={() => move(index + 1, false)}>
                  <ArrowRight size={14} aria-hidden="true" /> {translate("readingMode.next")} <kbd>J</kbd>
                </Button>
              )}
              {current && !current.read_at && (
                <Button look="secondary" onClick={() => markAndNext(current)}>
                  <Check size={14} aria-hidden="true" /> {translate("readingMode.markRead")}
                </Button>
              )}
              {current && current.reading_at !== null && (
                <Button look="secondary" aria-label={translate("readingMode.remove")} onClick={() => remove(current)}>
                  <Trash2 size={14} aria-hidden="true" /> {translate("readingMode.removeShort")} <kbd>{deleteKeyLabel()}</kbd>
                </Button>
              )}
            </>
          )}
        </div>
      </div>
    );
  };

  const barWidth = !current || !shownFor || shownFor.kind === "loading" ? null : shownFor.kind === "failed" ? 0 : progress;
  return (
    <div ref={root} className="nt-reading" data-phase={phase} data-narrow={narrow ? "" : undefined} role="region" aria-label={translate("readingMode.label")}>
      {windowBar}
      <div className="nt-reading-top" data-drag-region="true" onMouseDown={dragRegionMouseDown}>
        <div className="nt-reading-bar" aria-hidden="true">
          {barWidth === null ? <span className="nt-reading-bar-running" /> : <span style={{ width: `${Math.round(barWidth * 100)}%` }} />}
        </div>
        {narrow && (
          <button type="button" className="nt-btn nt-btn-ghost" onClick={() => setDrawer(true)}>
            <ListOrdered size={16} aria-hidden="true" /> {translate("readingMode.queueButton", { count: queue.filter((b) => !b.read_at).length })}
          </button>
        )}
        <span className="nt-reading-space" data-drag-region="true" onMouseDown={dragRegionMouseDown} />
        {current && (
          <OfflineButton
            narrow={narrow}
            saved={offlineAt !== null}
            busy={busy}
            disabled={offlineAt === null && !article}
            save={() => {
              // A copy the person made or removed in this visit is not made again by itself.
              savedThisVisit.current.add(current.id);
              setBusy(true);
              void reading.saveOfflineCopy(current, article).finally(() => setBusy(false));
            }}
            update={() => {
              savedThisVisit.current.add(current.id);
              setBusy(true);
              void reading.saveOfflineCopy(current, null).then((copy) => {
                setBusy(false);
                if (copy) {
                  setLive(false);
                  setAttempt((n) => n + 1);
                }
              });
            }}
            remove={() => {
              savedThisVisit.current.add(current.id);
              void reading.removeOfflineCopy(current);
            }}
          />
        )}
        <TextThemePanel choice={choice} look={look} narrow={narrow} change={setChoice} />
        {current && (
          <button type="button" className={`nt-btn nt-btn-ghost${narrow ? " nt-reading-icon" : ""}`} aria-label={narrow ? translate("reader.openInBrowser") : undefined} title={translate("reader.openInBrowser")} onClick={() => open(current.url)}>
            <ExternalLink size={16} aria-hidden="true" />
            {narrow ? null : <span>{translate("reader.openInBrowser")}</span>}
          </button>
        )}
        <button type="button" className="nt-btn nt-btn-outline nt-reading-toggle" aria-pressed="true" onClick={leave}>
          <BookOpen size={16} aria-hidden="true" />
          {narrow ? null : <span>{translate("readingMode.label")}</span>}
        </button>
      </div>
      <div className="nt-reading-body">
        {narrow ? (
          drawer && (
            <div className="nt-queue-scrim" onClick={(event) => event.target === event.currentTarget && setDrawer(false)}>
              {queuePane}
            </div>
          )
        ) : (
          queuePane
        )}
        <section
          ref={articlePane}
          className="nt-reading-article"
          tabIndex={-1}
          onKeyDown={(event) => {
            if (event.key === "Tab" && event.shiftKey) {
              event.preventDefault();
              queueList.current?.querySelector<HTMLElement>(".nt-queue-item[tabindex='0']")?.focus();
            }
          }}
        >
          {!online && shownFor?.kind === "article" && shownFor.offlineAt && (
            <div className="nt-offline-banner" role="status">
              <span>{translate("reader.offlineBanner", { date: shortDate(shownFor.offlineAt) })}</span>
              <Button small look="secondary" onClick={() => setLive(true)}>
                {translate("reader.tryLive")}
              </Button>
            </div>
          )}
          {empty ? (
            <div className="nt-reading-empty">
              <h2>{source === "reading" ? translate("readingMode.empty") : translate("readingMode.emptySection", { section: section.name })}</h2>
              {source === "reading" && <p>{translate("readingMode.emptyHint")}</p>}
              <Button look="primary" onClick={leave}>
                {translate("readingMode.back")}
              </Button>
            </div>
          ) : current ? (
            <ReaderFrame

              url={current.url}
              title={current.title || current.url}
              domain={current.domain}
              bookmarkId={current.id}
              offlineAt={offlineAt}
              saved={current.created_at}
              attempt={attempt}
              live={live}
              look={look}
              help
              onOpen={open}
              onStatus={setStatus}
              onScroller={setScroller}
              failure={failurePanel}
            />
          ) : null}
        </section>
      </div>
    </div>
  );
}

function SourceMenu({ anchor, section, value, onClose, choose }: { anchor: DOMRect; section: string; value: "reading" | "section"; onClose: () => void; choose: (value: "reading" | "section") => void }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    box.current?.querySelector<HTMLElement>("[aria-checked=true]")?.focus();
    const outside = (event: PointerEvent) => {
      if (box.current && !box.current.contains(event.target as Node)) onClose();
    };
    window.addEventListener("pointerdown", outside, true);
    return () => window.removeEventListener("pointerdown", outside, true);
  }, [onClose]);
  const item = (which: "reading" | "section", label: string) => (
    <button
      type="button"
      role="menuitemradio"
      aria-checked={value === which}
      className="nt-popmenu-item"
      onClick={() => {
        choose(which);
        onClose();
      }}
    >
      {label}
    </button>
  );
  return (
    <div
      ref={box}
      role="menu"
      aria-label={translate("readingMode.sourceLabel")}
      className="nt-popmenu"
      style={{ left: anchor.left, top: anchor.bottom + 4, width: 240 }}
      onKeyDown={(event) => {
        if (event.key === "Escape") {
          event.preventDefault();
          event.stopPropagation();
          onClose();
        }
      }}
    >
      <div className="nt-popmenu-heading">{translate("readingMode.sourceLabel")}</div>
      {item("reading", translate("nav.reading"))}
      {item("section", section)}
    </div>
  );
}

