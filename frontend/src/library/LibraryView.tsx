// The main pane of the Bookmarks mode: only the rows on screen exist, placed inside a spacer
// as tall as the whole list; near the end of what is loaded the next page is asked for.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { translate, formatNumber } from "../i18n/i18n";
import type { Collection } from "../shared/tree";
import type { View } from "./appState";
import type { BookmarkActions } from "./actions";
import { Card, Row } from "./BookmarkItems";
import type { DateGroups } from "./libraryData";
import {
  BAND_EDGE,
  CARD_OVERSCAN,
  CardKeys,
  CARD_PAGING_THRESHOLD,
  LIST_OVERSCAN,
  LIST_PAGING_THRESHOLD,
  SELECTION_BAR_ROOM,
  arrowTarget,
  bandScrollStep,
  entryKey,
  entrySize,
  gridMetrics,
  idsUnderBand,
  ListEntries,
  type Band,
  type ListEntry,
} from "./layout";
import type { Bookmark } from "./types";

export type ArrowHook = (key: string, currentId: number | null | undefined) => Bookmark | undefined;

export interface LibraryViewProps {
  look: View;
  bookmarks: readonly Bookmark[];
  collections: readonly Collection[];
  actions: BookmarkActions;
  narrow: boolean;
  compact: boolean;
  scrollElement: HTMLElement | null;
  dateGroups: DateGroups | null;
  grouped: boolean;
  hasMore: boolean;
  loadingMore: boolean;
  loadMore: () => void;
  selected: ReadonlySet<number>;
  select: (ids: Set<number>) => void;
  clearSelection: () => void;
  // Absent in the Trash and while a bulk change runs.
  dragStart?: (ids: number[], event: PointerEvent) => void;
  dragging?: boolean;
  setArrowHook?: (hook: ArrowHook | undefined) => void;
  fresh?: number | null;
  // The data's listEpoch: a change means the list is another query's first answer.
  listEpoch?: number;
}

const NO_ENTRIES: ListEntry[] = [];

// How long the wheel rests before the rows take the pointer again.
const WHEEL_REST_MS = 120;

const CONTROL = "button, a, input, textarea, select, [role=menu], [role^=menuitem], [contenteditable]";
// A card's own controls, on which a press never starts a drag of the selection.
const CARD_CONTROL = ".nt-card-strip, .nt-fav, .nt-card-menu, input, textarea, select";

export function LibraryView(props: LibraryViewProps) {
  const { look, bookmarks, collections, actions, narrow, compact, scrollElement, dateGroups, grouped, hasMore, loadingMore, loadMore, selected, select, clearSelection } = props;
  const box = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  const [margin, setMargin] = useState(0);

  useLayoutEffect(() => {
    const element = box.current;
    if (!element) return;
    const measure = () => setWidth(element.clientWidth);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    if (scrollElement) observer.observe(scrollElement);
    return () => observer.disconnect();
  }, [scrollElement]);

  // Where the list starts inside the scroll area moves when the strip, chips or notes above it
  // come, go or change size; the scroll area is the list's offset parent. It is read when one of
  // those changes, not after every render: reading it forces a layout, which after each render
  // cost a search's results a layout of the whole page before they could be drawn.
  useLayoutEffect(() => {
    const element = box.current;
    const parent = element?.parentElement;
    if (!element || !parent) return;
    const measure = () => setMargin(element.offsetTop);
    measure();
    const sizes = new ResizeObserver(measure);
    const watch = () => {
      sizes.disconnect();
      for (let above = parent.firstElementChild; above && above !== element; above = above.nextElementSibling) sizes.observe(above);
    };
    watch();
    const children = new MutationObserver(() => {
      watch();
      measure();
    });
    children.observe(parent, { childList: true });
    return () => {
      sizes.disconnect();
      children.disconnect();
    };
  }, []);

  const cards = look !== "list";
  const metrics = useMemo(() => (cards ? gridMetrics(width, look as "grid" | "dense", narrow) : null), [cards, width, look, narrow]);
  // A next page adds its own entries to those of the list before.
  const entryMaker = useRef<ListEntries | null>(null);
  entryMaker.current ??= new ListEntries();
  const entries = useMemo(() => (cards ? NO_ENTRIES : entryMaker.current!.for(bookmarks, grouped, dateGroups)), [cards, bookmarks, grouped, dateGroups]);
  const columns = metrics?.columns ?? 1;
  const count = cards ? Math.ceil(bookmarks.length / columns) : entries.length;
  const noteColumn = useMemo(() => !cards && bookmarks.some((b) => b.notes !== null && b.notes.trim() !== ""), [cards, bookmarks]);

  // Stable while the entries and sizes stay, so the virtualiser does not lay out every entry
  // again on each scroll frame.
  const estimateSize = useCallback((index: number) => (metrics ? metrics.cardHeight + metrics.rowGap : entrySize(entries[index]!)), [metrics, entries]);
  const getItemKey = useCallback((index: number) => (cards ? index : entryKey(entries[index]!)), [cards, entries]);
  const getScrollElement = useCallback(() => scrollElement, [scrollElement]);

  // Another query's list (a search's answer, another filter or order) is drawn with the rows
  // on screen only, and its new cards without their hover strips; the overscan rows and the
  // strips follow once that frame and the next have begun. A whole screen of fresh cards at
  // once is what keeps the results from the screen, and what is out of sight or faded out
  // need not wait for it. The first list the view is made with is drawn the same way: that
  // frame is the window's first screen of bookmarks. Paging, events and reloads draw
  // everything at once as before.
  const listEpoch = props.listEpoch ?? 0;
  const [drawnEpoch, setDrawnEpoch] = useState<number | null>(null);
  const settling = listEpoch !== drawnEpoch;
  useEffect(() => {
    if (!settling) return;
    let second = 0;
    const first = requestAnimationFrame(() => (second = requestAnimationFrame(() => setDrawnEpoch(listEpoch))));
    return () => {
      cancelAnimationFrame(first);
      cancelAnimationFrame(second);
    };
  }, [settling, listEpoch]);

  const virtualizer = useVirtualizer({
    count,
    getScrollElement,
    estimateSize,
    getItemKey,
    overscan: settling ? 0 : cards ? CARD_OVERSCAN : LIST_OVERSCAN,
    scrollMargin: margin,
    paddingEnd: selected.size > 0 ? SELECTION_BAR_ROOM : 0,
  });

  // A new list changes the item keys, which lays the entries out again by itself.
  useEffect(() => {
    virtualizer.measure();
  }, [virtualizer, look, metrics?.cardHeight]);

  // Nothing is drawn before the view knows its width and scroll area: the first pass of a new
  // view has neither, and cards made for it would be made again at once.
  const items = width > 0 && scrollElement ? virtualizer.getVirtualItems() : [];

  // A new list's cards take over the elements of the cards drawn last, and rows coming into
  // sight those of the rows leaving, unless one of those holds focus: the focused element
  // would then stand for another bookmark.
  const cardKeys = useRef<CardKeys | null>(null);
  cardKeys.current ??= new CardKeys();
  const focusedRow = metrics && box.current?.contains(document.activeElement) ? document.activeElement?.closest<HTMLElement>(".nt-card-row") : null;
  const rowKeys = metrics
    ? cardKeys.current.keysFor(
        listEpoch,
        !(box.current?.contains(document.activeElement) ?? false),
        items.map((item) => ({ index: item.index, ids: bookmarks.slice(item.index * columns, (item.index + 1) * columns).map((b) => b.id) })),
        focusedRow ? Number(focusedRow.dataset.index) : undefined,
      )
    : null;

  // Paging: near the end of what is loaded, ask for the next page.
  const lastIndex = items.length > 0 ? items[items.length - 1]!.index : -1;
  useEffect(() => {
    if (!hasMore || loadingMore || count === 0) return;
    const threshold = cards ? CARD_PAGING_THRESHOLD : LIST_PAGING_THRESHOLD;
    if (lastIndex >= count - 1 - threshold) loadMore();
  }, [hasMore, loadingMore, count, lastIndex, cards, loadMore]);

  // ---- Arrow keys ----------------------------------------------------------------------------------
  const focusWanted = useRef<number | null>(null);
  const scrollToBookmark = useCallback(
    (target: Bookmark, upward: boolean) => {
      const place = bookmarks.indexOf(target);
      if (cards) virtualizer.scrollToIndex(Math.floor(place / columns), { align: "auto" });
      else {
        let index = entries.findIndex((e) => e.type === "row" && e.place === place);
        if (upward && index > 0 && entries[index - 1]!.type === "heading") index -= 1;
        virtualizer.scrollToIndex(index, { align: "auto" });
      }
    },
    [bookmarks, cards, columns, entries, virtualizer],
  );
  const { setArrowHook } = props;
  useEffect(() => {
    if (!setArrowHook) return;
    setArrowHook((key, currentId) => {
      const target = arrowTarget(key, currentId, bookmarks, cards ? columns : 1);
      if (target) {
        scrollToBookmark(target, key === "ArrowUp");
        focusWanted.current = target.id;
        requestAnimationFrame(() => focusPending());
      }
      return target;
    });
    return () => setArrowHook(undefined);
  }, [setArrowHook, bookmarks, cards, columns, scrollToBookmark]); // eslint-disable-line react-hooks/exhaustive-deps
  const focusPending = () => {
    const id = focusWanted.current;
    if (id === null) return;
    const element = box.current?.querySelector<HTMLElement>(`[data-id="${id}"]`);
    if (element) {
      element.focus({ preventScroll: true });
      focusWanted.current = null;
    }
  };
  useEffect(() => focusPending());

  // ---- Rubber band -----------------------------------------------------------------------------------
  const [band, setBand] = useState<Band | null>(null);
  const bandState = useRef<{ startX: number; startY: number; x: number; y: number; base: Set<number>; last: string; active: boolean; frame: number; pointer: number; onCard: boolean; modifiers: boolean } | null>(null);

  const contentPoint = (clientX: number, clientY: number) => {
    const list = box.current!.getBoundingClientRect();
    return { x: clientX - list.left, y: clientY - list.top };
  };

  const onPointerDown = (event: PointerEvent) => {
    if (event.button !== 0 || event.pointerType === "touch" || !scrollElement) return;
    const target = event.target as Element;
    if (target.closest(CONTROL)) return;
    // A press on the scroll bar, right of the content box.
    const area = scrollElement.getBoundingClientRect();
    if (event.clientX >= area.left + scrollElement.clientLeft + scrollElement.clientWidth) return;
    const modifiers = event.ctrlKey || event.metaKey || event.shiftKey;
    const card = target.closest<HTMLElement>("[data-id]");
    if (card && !modifiers && !target.closest(CARD_CONTROL)) {
      const id = Number(card.dataset.id);
      if (selected.has(id)) {
        props.dragStart?.([...selected], event);
        return;
      }
    }
    const { x, y } = contentPoint(event.clientX, event.clientY);
    bandState.current = {
      startX: x,
      startY: y,
      x: event.clientX,
      y: event.clientY,
      base: modifiers ? new Set(selected) : new Set(),
      last: "",
      active: false,
      frame: 0,
      pointer: event.pointerId,
      onCard: card !== null,
      modifiers,
    };
    const move = (e: PointerEvent) => {
      const state = bandState.current;
      if (!state || e.pointerId !== state.pointer) return;
      state.x = e.clientX;
      state.y = e.clientY;
      const here = contentPoint(e.clientX, e.clientY);
      if (!state.active && Math.hypot(here.x - state.startX, here.y - state.startY) > 4) {
        state.active = true;
        window.getSelection()?.removeAllRanges();
        document.documentElement.classList.add("nt-no-text-select");
        state.frame = requestAnimationFrame(tick);
      }
    };
    const end = (e: PointerEvent) => {
      const state = bandState.current;
      if (!state || e.pointerId !== state.pointer) return;
      cancelAnimationFrame(state.frame);
      document.documentElement.classList.remove("nt-no-text-select");
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", end);
      window.removeEventListener("pointercancel", end);
      if (!state.active && !state.onCard && !state.modifiers && e.type === "pointerup") clearSelection();
      bandState.current = null;
      setBand(null);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", end);
    window.addEventListener("pointercancel", end);
  };

  const tick = () => {
    const state = bandState.current;
    if (!state || !scrollElement || !box.current) return;
    const area = scrollElement.getBoundingClientRect();
    const padding = parseFloat(getComputedStyle(scrollElement).scrollPaddingTop) || 0;
    if (state.y > area.bottom - BAND_EDGE) scrollElement.scrollTop += bandScrollStep(state.y - (area.bottom - BAND_EDGE));
    else if (state.y < area.top + padding + BAND_EDGE) scrollElement.scrollTop -= bandScrollStep(area.top + padding + BAND_EDGE - state.y);
    const here = contentPoint(state.x, state.y);
    const height = virtualizer.getTotalSize();
    const clampX = (v: number) => Math.max(0, Math.min(width, v));
    const clampY = (v: number) => Math.max(0, Math.min(height, v));
    const next: Band = {
      left: clampX(Math.min(state.startX, here.x)),
      right: clampX(Math.max(state.startX, here.x)),
      top: clampY(Math.min(state.startY, here.y)),
      bottom: clampY(Math.max(state.startY, here.y)),
    };
    setBand(next);
    const ids = idsUnderBand(next, look, bookmarks, metrics, entries);
    const key = ids.join(",");
    if (key !== state.last) {
      state.last = key;
      select(new Set([...state.base, ...ids]));
    }
    state.frame = requestAnimationFrame(tick);
  };

  // A press anywhere in the scroll area, the space around the list included.
  const pressHandler = useRef(onPointerDown);
  pressHandler.current = onPointerDown;
  useEffect(() => {
    if (!scrollElement) return;
    const press = (event: PointerEvent) => pressHandler.current(event);
    scrollElement.addEventListener("pointerdown", press);
    return () => scrollElement.removeEventListener("pointerdown", press);
  }, [scrollElement]);

  // While the wheel turns, the rows pass under a pointer that stands still, and each would take
  // its hover look (a card's strip of buttons fading in, a row's shade) on the way: work for
  // every frame of the scroll that nobody sees. The rows ignore the pointer until the wheel has
  // rested a moment or the pointer really moves.
  useEffect(() => {
    if (!scrollElement) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let at = { x: 0, y: 0 };
    const rest = () => {
      clearTimeout(timer);
      timer = undefined;
      scrollElement.classList.remove("nt-wheeling");
      window.removeEventListener("pointermove", moved, true);
    };
    const moved = (event: PointerEvent) => {
      if (Math.abs(event.clientX - at.x) > 2 || Math.abs(event.clientY - at.y) > 2) rest();
    };
    const wheel = (event: WheelEvent) => {
      at = { x: event.clientX, y: event.clientY };
      if (timer === undefined) {
        scrollElement.classList.add("nt-wheeling");
        window.addEventListener("pointermove", moved, true);
      }
      clearTimeout(timer);
      timer = setTimeout(rest, WHEEL_REST_MS);
    };
    scrollElement.addEventListener("wheel", wheel, { passive: true });
    return () => {
      scrollElement.removeEventListener("wheel", wheel);
      rest();
    };
  }, [scrollElement]);

  // ---- Drawing -------------------------------------------------------------------------------------
  const dense = look === "dense";
  const fresh = props.fresh ?? null;
  return (
    <div
      ref={box}
      className={`nt-library nt-library-${look}${props.dragging ? " nt-dragging" : ""}`}
      data-look={look}
      data-columns={columns}
      // A grid of one-cell rows: each card or list row is a row that can be selected.
      role="grid"
      aria-multiselectable="true"
      aria-label={translate("nav.all")}
    >
      <div className="nt-library-spacer" style={{ height: virtualizer.getTotalSize() }}>
        {items.map((item, place) => {
          const top = item.start - margin;
          if (metrics && rowKeys) {
            const start = item.index * columns;
            const row = bookmarks.slice(start, start + columns);
            const keys = rowKeys[place]!;
            return (
              <div
                key={keys.key}
                className="nt-card-row"
                data-index={item.index}
                role="presentation"
                style={{ transform: `translateY(${top}px)`, gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))`, columnGap: metrics.columnGap, height: metrics.cardHeight }}
              >
                {row.map((bookmark, column) => (
                  <Card key={keys.cards[column]} bookmark={bookmark} collections={collections} actions={actions} selected={selected.has(bookmark.id)} dense={dense} fresh={bookmark.id === fresh} strip={!settling} />
                ))}
              </div>
            );
          }
          const entry = entries[item.index]!;
          if (entry.type === "heading") {
            return (
              <div key={item.key} className="nt-date-heading" data-index={item.index} data-group={entry.group} data-size={entry.size} role="row" style={{ transform: `translateY(${top}px)` }}>
                <span role="columnheader">{translate(`groups.${entry.group}`)}</span>
                <span className="nt-date-heading-size" aria-hidden="true">
                  {formatNumber(entry.size)}
                </span>
              </div>
            );
          }
          return (
            <div key={item.key} className="nt-row-slot" data-index={item.index} data-place={entry.place} style={{ transform: `translateY(${top}px)` }}>
              <Row bookmark={entry.bookmark} collections={collections} actions={actions} selected={selected.has(entry.bookmark.id)} compact={compact} noteColumn={noteColumn} fresh={entry.bookmark.id === fresh} />
            </div>
          );
        })}
        {band && <div className="nt-band" style={{ left: band.left, top: band.top, width: band.right - band.left, height: band.bottom - band.top }} aria-hidden="true" />}
      </div>
      {loadingMore && (
        <div className="nt-status-line nt-loading-more" role="status">
          {translate("library.loadingMore")}
        </div>
      )}
    </div>
  );
}
