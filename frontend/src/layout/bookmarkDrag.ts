// Dragging bookmarks onto the sidebar: pointer events rather than the browser's drag and
// drop, so that the picture, the hint and the scrolling of the sidebar are ours.

import { useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { translate } from "../i18n/i18n";
import type { Collection } from "../shared/tree";
import { clipTitle } from "../shared/view";

export type DropTarget =
  | { kind: "trash" }
  | { kind: "new" }
  | { kind: "favorites" }
  | { kind: "reading" }
  | { kind: "bundle" }
  | { kind: "tag"; name: string }
  | { kind: "collection"; id: number };

// The `data-drop` attribute of a target element, read back.
export function parseDropTarget(value: string | null | undefined): DropTarget | null {
  if (!value) return null;
  if (value === "trash" || value === "new" || value === "favorites" || value === "reading" || value === "bundle") return { kind: value };
  if (value.startsWith("tag:") && value.length > 4) return { kind: "tag", name: value.slice(4) };
  if (value.startsWith("collection:") && /^\d+$/.test(value.slice(11))) return { kind: "collection", id: Number(value.slice(11)) };
  return null;
}

export function sameTarget(a: DropTarget | null, b: DropTarget | null): boolean {
  if (a === null || b === null) return a === b;
  if (a.kind !== b.kind) return false;
  if (a.kind === "tag") return a.name === (b as { name: string }).name;
  if (a.kind === "collection") return a.id === (b as { id: number }).id;
  return true;
}

export function dropText(target: DropTarget | null, count: number, collections: readonly Collection[]): string {
  if (!target) return translate("drag.nowhere");
  switch (target.kind) {
    case "collection": {
      const name = collections.find((c) => c.id === target.id)?.name ?? "";
      return translate("drag.move", { count, name: clipTitle(name) });
    }
    case "tag":
      return translate("drag.tag", { count, tag: clipTitle(target.name) });
    case "trash":
      return translate("drag.trash", { count });
    case "new":
      return translate("drag.new", { count });
    case "favorites":
      return translate("drag.favorites", { count });
    case "reading":
      return translate("drag.reading", { count });
    case "bundle":
      return translate("drag.bundle", { count });
  }
}

// Right of and below the pointer, flipped to the other side where it would leave the window.
export function picturePlace(x: number, y: number, size: { width: number; height: number }, window_: { width: number; height: number }) {
  let left = x + 12;
  let top = y + 32;
  if (left + size.width > window_.width - 8) left = Math.max(0, x - 12 - size.width);
  if (top + size.height > window_.height - 8) top = Math.max(0, y - 32 - size.height);
  return { left, top };
}

export interface BookmarkDrag {
  ids: number[];
  x: number;
  y: number;
  target: DropTarget | null;
}

const START_PX = 4;
const EDGE_PX = 40;

export function useBookmarkDrag(onDrop: (target: DropTarget, ids: number[]) => void) {
  const [drag, setDrag] = useState<BookmarkDrag | null>(null);
  const state = useRef<{ ids: number[]; startX: number; startY: number; x: number; y: number; started: boolean; target: DropTarget | null } | null>(null);
  const dropRef = useRef(onDrop);
  dropRef.current = onDrop;
  const cleanup = useRef<(() => void) | null>(null);

  const swallowNextClick = () => {
    const swallow = (event: MouseEvent) => {
      event.preventDefault();
      event.stopPropagation();
    };
    window.addEventListener("click", swallow, { capture: true, once: true });
    window.setTimeout(() => window.removeEventListener("click", swallow, { capture: true }), 0);
  };

  const end = useCallback(() => {
    cleanup.current?.();
    cleanup.current = null;
    state.current = null;
    document.body.classList.remove("nt-no-select");
    setDrag(null);
  }, []);

  const start = useCallback(
    (ids: number[], event: ReactPointerEvent) => {
      if (state.current || ids.length === 0) return;
      state.current = { ids, startX: event.clientX, startY: event.clientY, x: event.clientX, y: event.clientY, started: false, target: null };
      let frame = 0;
      const look = () => {
        const current = state.current;
        if (!current) return;
        const element = document.elementFromPoint(current.x, current.y);
        const target = parseDropTarget(element?.closest<HTMLElement>("[data-drop]")?.dataset.drop);
        if (!sameTarget(target, current.target)) current.target = target;
        setDrag({ ids: current.ids, x: current.x, y: current.y, target: current.target });
      };
      const step = () => {
        const current = state.current;
        if (current?.started) {
          const scroller = document.querySelector<HTMLElement>("[data-drop-scroller]");
          if (scroller) {
            const box = scroller.getBoundingClientRect();
            if (current.x >= box.left && current.x <= box.right) {
              const top = current.y - box.top;
              const bottom = box.bottom - current.y;
              const before = scroller.scrollTop;
              if (top >= 0 && top < EDGE_PX) scroller.scrollTop -= Math.min(16, Math.ceil((EDGE_PX - top) / 3));
              else if (bottom >= 0 && bottom < EDGE_PX) scroller.scrollTop += Math.min(16, Math.ceil((EDGE_PX - bottom) / 3));
              if (scroller.scrollTop !== before) look();
            }
          }
        }
        frame = requestAnimationFrame(step);
      };
      const move = (moved: PointerEvent) => {
        const current = state.current;
        if (!current) return;
        current.x = moved.clientX;
        current.y = moved.clientY;
        if (!current.started) {
          if (Math.hypot(moved.clientX - current.startX, moved.clientY - current.startY) <= START_PX) return;
          current.started = true;
          document.body.classList.add("nt-no-select");
          window.getSelection()?.removeAllRanges();
          frame = requestAnimationFrame(step);
        }
        look();
      };
      const up = () => {
        const current = state.current;
        if (current?.started) {
          swallowNextClick();
          if (current.target) dropRef.current(current.target, current.ids);
        }
        end();
      };
      const key = (pressed: KeyboardEvent) => {
        if (pressed.key !== "Escape" || !state.current?.started) return;
        pressed.preventDefault();
        pressed.stopPropagation();
        swallowNextClick();
        end();
      };
      window.addEventListener("pointermove", move);
      window.addEventListener("pointerup", up);
      window.addEventListener("pointercancel", end);
      window.addEventListener("blur", end);
      window.addEventListener("keydown", key, true);
      cleanup.current = () => {
        cancelAnimationFrame(frame);
        window.removeEventListener("pointermove", move);
        window.removeEventListener("pointerup", up);
        window.removeEventListener("pointercancel", end);
        window.removeEventListener("blur", end);
        window.removeEventListener("keydown", key, true);
      };
    },
    [end],
  );

  useEffect(() => () => cleanup.current?.(), []);
  return { drag, start };
}
