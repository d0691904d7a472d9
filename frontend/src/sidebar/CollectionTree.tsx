// The collection tree of the sidebar: opened, folded, renamed in place, styled, and nested
// or reordered by dragging or with Alt and the arrow keys, all within the depth rule.

import { ChevronRight, Ellipsis } from "lucide-react";
import { sectionDrag } from "../bundle/bundleState";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../api/errors";
import { readNumberList, writePref } from "../prefs";
import {
  applyMoveLocally,
  buildTree,
  canAddChild,
  canMoveUnder,
  dropPlace,
  findNode,
  flattenTree,
  moveByKey,
  positionInfo,
  subtreeIds,
  type Collection,
  type DropPlace,
  type Move,
  type TreeNode,
} from "../shared/tree";
import { translate, formatNumber } from "../i18n/i18n";
import { CollectionIcon } from "../library/pictures";
import { StylePicker, type Style } from "./StylePicker";
import { moveMenuFocus } from "../layout/Toolbar";

const FOLDED_KEY = "sidebar.collections.folded";
const DRAG_START_PX = 4;
const TREE_MARGIN_PX = 24;
const SCROLL_EDGE_PX = 40;
const HOVER_UNFOLD_MS = 600;

export function readFolded(): Set<number> {
  return new Set(readNumberList(FOLDED_KEY));
}

// Ids of collections that no longer exist are dropped whenever folding is stored.
export function storeFolded(folded: ReadonlySet<number>, collections: readonly Collection[]): void {
  const known = new Set(collections.map((c) => c.id));
  writePref(FOLDED_KEY, JSON.stringify([...folded].filter((id) => known.has(id))));
}

// The sentence read out after a move, from the order the move gives.
export function movedText(collections: readonly Collection[], move: Move): string | undefined {
  const after = buildTree(applyMoveLocally(collections, move));
  const info = positionInfo(after, move.id);
  const moving = collections.find((c) => c.id === move.id);
  if (!info || !moving) return undefined;
  const values = { name: moving.name, position: info.position, count: info.count };
  return info.parent ? translate("sidebar.movedInto", { ...values, parent: info.parent.name }) : translate("sidebar.movedTop", values);
}

// The drop hint for a landing place.
export function dropHint(nodes: readonly TreeNode[], dragged: number, place: DropPlace): string {
  const parent = place.parent === null ? null : findNode(nodes, place.parent);
  const siblings = (parent ? parent.children : nodes).filter((node) => node.item.id !== dragged);
  const index = place.before === null ? siblings.length : siblings.findIndex((node) => node.item.id === place.before);
  const after = index > 0 ? siblings[index - 1]!.item.name : null;
  if (parent) {
    if (place.edge === "into" && place.before === null) return translate("sidebar.dropInto", { name: parent.item.name });
    return after === null ? translate("sidebar.dropIntoFirst", { name: parent.item.name }) : translate("sidebar.dropIntoAfter", { name: parent.item.name, after });
  }
  return after === null ? translate("sidebar.dropTopFirst") : translate("sidebar.dropTopAfter", { after });
}

interface Drag {
  id: number;
  startX: number;
  startY: number;
  x: number;
  y: number;
  started: boolean;
  place?: DropPlace;
  hint?: string;
}

export interface TreeActions {
  open: (id: number) => void;
  move: (id: number, parent: number | null, before: number | null) => Promise<unknown>;
  rename: (id: number, name: string) => Promise<unknown>;
  style: (id: number, color: string | null, icon: string | null) => Promise<unknown>;
  newInside: (parent: Collection) => void;
  remove: (collection: Collection) => void;
  announce: (text: string) => void;
  alert: (text: string) => void;
}

export const CollectionTree = memo(function CollectionTree({
  collections,
  current,
  actions,
  scroller,
  onDragChange,
  hotCollection = null,
  bookmarkDrag = false,
}: {
  collections: readonly Collection[];
  current: number | null;
  actions: TreeActions;
  // The scrolling part of the sidebar, scrolled near its edges during a drag.
  scroller: React.RefObject<HTMLElement | null>;
  onDragChange?: (dragging: boolean) => void;
  // While bookmarks are dragged: the collection under the pointer.
  hotCollection?: number | null;
  bookmarkDrag?: boolean;
}) {
  const { t } = useTranslation();
  const nodes = useMemo(() => buildTree(collections), [collections]);
  const [folded, setFolded] = useState(readFolded);
  const [dragOpened, setDragOpened] = useState<Set<number>>(new Set());
  const shownFolded = useMemo(() => new Set([...folded].filter((id) => !dragOpened.has(id))), [folded, dragOpened]);
  const rows = useMemo(() => flattenTree(nodes, shownFolded), [nodes, shownFolded]);
  const [focused, setFocused] = useState<number | null>(null);
  const [renaming, setRenaming] = useState<number | null>(null);
  const [menu, setMenu] = useState<{ id: number; anchor: DOMRect; sub: boolean } | null>(null);
  const [styling, setStyling] = useState<{ id: number; anchor: DOMRect } | null>(null);
  const [drag, setDrag] = useState<Drag | null>(null);
  const dragRef = useRef<Drag | null>(null);
  const rowRefs = useRef(new Map<number, HTMLDivElement>());
  const treeRef = useRef<HTMLDivElement>(null);
  const focusAfter = useRef<number | null>(null);
  const swallowClick = useRef(false);
  const hover = useRef<{ id: number; timer: number } | null>(null);
  const live = useRef({ rows, nodes, collections });
  live.current = { rows, nodes, collections };

  // Resting on a folded collection while bookmarks are dragged opens it for that drag.
  const bookmarkHover = useRef<number | undefined>(undefined);
  useEffect(() => {
    if (!bookmarkDrag && !dragRef.current) setDragOpened(new Set());
    if (!bookmarkDrag) window.clearTimeout(bookmarkHover.current);
  }, [bookmarkDrag]);
  useEffect(() => {
    window.clearTimeout(bookmarkHover.current);
    if (!bookmarkDrag || hotCollection === null || !folded.has(hotCollection)) return;
    const id = hotCollection;
    bookmarkHover.current = window.setTimeout(() => setDragOpened((before) => new Set([...before, id])), HOVER_UNFOLD_MS);
  }, [bookmarkDrag, hotCollection, folded]);

  const tabRow = rows.some((row) => row.item.id === focused) ? focused : rows.some((row) => row.item.id === current) ? current : rows[0]?.item.id ?? null;

  const setFold = (id: number, fold: boolean) => {
    setFolded((before) => {
      const next = new Set(before);
      if (fold) next.add(id);
      else next.delete(id);
      storeFolded(next, live.current.collections);
      return next;
    });
  };

  useLayoutEffect(() => {
    if (focusAfter.current === null) return;
    const row = rowRefs.current.get(focusAfter.current);
    if (row) {
      row.focus();
      focusAfter.current = null;
    }
  });

  const runMove = useCallback(
    async (move: Move) => {
      if (move.parent !== null) setFold(move.parent, false);
      const text = movedText(live.current.collections, move);
      if (text) actions.announce(text);
      try {
        await actions.move(move.id, move.parent, move.before);
      } catch (failure) {
        actions.alert(errorText(failure));
      }
    },
    // setFold reads through refs only.
    [actions], // eslint-disable-line react-hooks/exhaustive-deps
  );

  const focusRow = (id: number | undefined) => {
    if (id === undefined) return;
    setFocused(id);
    rowRefs.current.get(id)?.focus();
  };

  const onRowKey = (event: React.KeyboardEvent, node: TreeNode, index: number) => {
    if (renaming !== null) return;
    const id = node.item.id;
    const hasChildren = node.children.length > 0;
    const open = hasChildren && !shownFolded.has(id);
    if (event.altKey && !event.ctrlKey && !event.metaKey) {
      const direction = { ArrowUp: "up", ArrowDown: "down", ArrowRight: "in", ArrowLeft: "out" }[event.key] as "up" | "down" | "in" | "out" | undefined;
      if (!direction) return;
      event.preventDefault();
      const move = moveByKey(nodes, id, direction);
      if (!move) return;
      focusAfter.current = id;
      void runMove(move);
      return;
    }
    if (event.ctrlKey || event.metaKey) return;
    switch (event.key) {
      case "ArrowDown":
        event.preventDefault();
        focusRow(rows[index + 1]?.item.id);
        break;
      case "ArrowUp":
        event.preventDefault();
        focusRow(rows[index - 1]?.item.id);
        break;
      case "Home":
        event.preventDefault();
        focusRow(rows[0]?.item.id);
        break;
      case "End":
        event.preventDefault();
        focusRow(rows[rows.length - 1]?.item.id);
        break;
      case "ArrowRight":
        event.preventDefault();
        if (hasChildren && !open) setFold(id, false);
        else if (open) focusRow(node.children[0]!.item.id);
        break;
      case "ArrowLeft": {
        event.preventDefault();
        if (open) setFold(id, true);
        else {
          const parent = info(id)?.parent;
          if (parent) focusRow(parent.id);
        }
        break;
      }
      case "Enter":
      case " ":
        event.preventDefault();
        actions.open(id);
        break;
      case "F2":
        event.preventDefault();
        setRenaming(id);
        break;
      case "ContextMenu":
        event.preventDefault();
        openMenu(id);
        break;
      case "F10":
        if (event.shiftKey) {
          event.preventDefault();
          openMenu(id);
        }
        break;
    }
  };

  const info = (id: number) => positionInfo(nodes, id);

  const openMenu = (id: number) => {
    const row = rowRefs.current.get(id);
    if (!row) return;
    setMenu({ id, anchor: row.getBoundingClientRect(), sub: false });
  };

  // ---- Dragging -------------------------------------------------------------------------------

  const targetAt = (x: number, y: number, dragged: number): DropPlace | undefined => {
    const tree = treeRef.current;
    const sidebar = tree?.closest(".nt-sidebar") ?? tree;
    if (!tree || !sidebar) return undefined;
    const side = sidebar.getBoundingClientRect();
    const box = tree.getBoundingClientRect();
    if (x < side.left || x > side.right || y < box.top - TREE_MARGIN_PX || y > box.bottom + TREE_MARGIN_PX) return undefined;
    const { rows: shown, nodes: all } = live.current;
    let index = shown.findIndex((row) => (rowRefs.current.get(row.item.id)?.getBoundingClientRect().bottom ?? 0) > y);
    if (index < 0) index = shown.length - 1;
    const element = rowRefs.current.get(shown[index]!.item.id);
    if (!element) return undefined;
    const rect = element.getBoundingClientRect();
    const quarter = rect.height / 4;
    const zone = y < rect.top + quarter ? "top" : y > rect.bottom - quarter ? "bottom" : "middle";
    return dropPlace(all, shown, dragged, index, zone);
  };

  const endDrag = useCallback(
    (drop: boolean) => {
      const current = dragRef.current;
      dragRef.current = null;
      setDrag(null);
      setDragOpened(new Set());
      if (hover.current) window.clearTimeout(hover.current.timer);
      hover.current = null;
      document.documentElement.classList.remove("nt-dragging");
      if (!current?.started) return;
      const toBundle = sectionDrag.finish(drop);
      onDragChange?.(false);
      swallowClick.current = true;
      window.setTimeout(() => (swallowClick.current = false), 0);
      if (drop && current.place && !toBundle) {
        focusAfter.current = null;
        void runMove({ id: current.id, parent: current.place.parent, before: current.place.before });
      }
    },
    [onDragChange, runMove],
  );

  useEffect(() => {
    if (!drag) return;
    let frame = 0;
    const step = () => {
      const current = dragRef.current;
      const scroll = scroller.current;
      if (current?.started && scroll) {
        const box = scroll.getBoundingClientRect();
        const top = current.y - box.top;
        const bottom = box.bottom - current.y;
        if (top < SCROLL_EDGE_PX && top > -TREE_MARGIN_PX) scroll.scrollTop -= Math.min(16, Math.ceil((SCROLL_EDGE_PX - top) / 3));
        else if (bottom < SCROLL_EDGE_PX && bottom > -TREE_MARGIN_PX) scroll.scrollTop += Math.min(16, Math.ceil((SCROLL_EDGE_PX - bottom) / 3));
      }
      frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    const move = (event: PointerEvent) => {
      const current = dragRef.current;
      if (!current) return;
      current.x = event.clientX;
      current.y = event.clientY;
      if (!current.started) {
        if (Math.hypot(event.clientX - current.startX, event.clientY - current.startY) <= DRAG_START_PX) return;
        current.started = true;
        document.documentElement.classList.add("nt-dragging");
        onDragChange?.(true);
      }
      event.preventDefault();
      const moving = live.current.nodes.length > 0 ? findNode(live.current.nodes, current.id) : undefined;
      if (moving) sectionDrag.track({ kind: "collection", id: moving.item.id, name: moving.item.name, count: moving.total, withChildren: true }, event.clientX, event.clientY);
      const place = targetAt(event.clientX, event.clientY, current.id);
      current.place = place;
      current.hint = place ? dropHint(live.current.nodes, current.id, place) : undefined;
      // Resting over a folded row opens it for the rest of the drag.
      const over = place ? live.current.rows[place.row] : undefined;
      const overId = over && over.children.length > 0 && folded.has(over.item.id) ? over.item.id : null;
      if (hover.current?.id !== overId) {
        if (hover.current) window.clearTimeout(hover.current.timer);
        hover.current = overId === null ? null : { id: overId, timer: window.setTimeout(() => setDragOpened((before) => new Set([...before, overId])), HOVER_UNFOLD_MS) };
      }
      setDrag({ ...current });
    };
    const up = () => endDrag(true);
    const cancel = () => endDrag(false);
    const key = (event: KeyboardEvent) => {
      if (event.key === "Escape" && dragRef.current?.started) {
        event.preventDefault();
        event.stopPropagation();
        endDrag(false);
      }
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    window.addEventListener("pointercancel", cancel);
    window.addEventListener("blur", cancel);
    window.addEventListener("keydown", key, true);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      window.removeEventListener("pointercancel", cancel);
      window.removeEventListener("blur", cancel);
      window.removeEventListener("keydown", key, true);
    };
    // One set of listeners per drag.
  }, [drag !== null]); // eslint-disable-line react-hooks/exhaustive-deps

  const onPointerDown = (event: ReactPointerEvent, id: number) => {
    if (event.button !== 0 || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    if (renaming !== null || dragRef.current) return;
    if ((event.target as HTMLElement).closest("button, input")) return;
    const armed: Drag = { id, startX: event.clientX, startY: event.clientY, x: event.clientX, y: event.clientY, started: false };
    dragRef.current = armed;
    setDrag(armed);
  };

  const dragging = drag?.started ? drag : null;
  const dimmed = useMemo(() => {
    if (!dragging) return new Set<number>();
    const node = findNode(nodes, dragging.id);
    return new Set(node ? subtreeIds(node) : []);
  }, [dragging?.id, nodes]); // eslint-disable-line react-hooks/exhaustive-deps

  const menuNode = menu ? findNode(nodes, menu.id) : undefined;
  const stylingCollection = styling ? collections.find((c) => c.id === styling.id) : undefined;

  return (
    <>
      <div ref={treeRef} role="tree" aria-label={t("sidebar.collections")} className="nt-tree">
        {rows.map((node, index) => {
          const id = node.item.id;
          const depth = Math.min(node.depth, 2);
          const hasChildren = node.children.length > 0;
          const open = hasChildren && !shownFolded.has(id);
          const place = dragging?.place;
          const line = place && place.row === index && place.edge !== "into" ? place.edge : null;
          const into = place && place.row === index && place.edge === "into" && place.before === null;
          const firstInto = place && place.row === index && place.edge === "into" && place.before !== null;
          const position = info(id);
          return (
            <div
              key={id}
              ref={(element) => {
                if (element) rowRefs.current.set(id, element);
                else rowRefs.current.delete(id);
              }}
              role="treeitem"
              aria-level={node.depth + 1}
              aria-posinset={position?.position}
              aria-setsize={position?.count}
              aria-expanded={hasChildren ? open : undefined}
              aria-selected={current === id}
              data-id={id}
              data-drop={`collection:${id}`}
              tabIndex={tabRow === id ? 0 : -1}
              className={[
                "nt-tree-row",
                current === id ? "nt-current" : "",
                into ? "nt-drop-into" : "",
                dimmed.has(id) ? "nt-dimmed" : "",
                hotCollection === id ? "nt-drop-hot" : "",
              ]
                .filter(Boolean)
                .join(" ")}
              style={{ paddingLeft: 21 + 16 * depth }}
              title={collections.length > 1 && !drag && renaming === null ? `${t("sidebar.moveCollection")} Alt ← → ↑ ↓` : undefined}
              onFocus={() => setFocused(id)}
              onKeyDown={(event) => onRowKey(event, node, index)}
              onPointerDown={(event) => onPointerDown(event, id)}
              onClick={(event) => {
                if (swallowClick.current) {
                  event.preventDefault();
                  return;
                }
                if ((event.target as HTMLElement).closest("button, input")) return;
                actions.open(id);
              }}
            >
              {line ? <span className={`nt-drop-line nt-drop-${line === "before" ? "before" : "after"}`} style={{ left: 6 + 16 * Math.min(place!.depth, 2) }} /> : null}
              {firstInto ? <span className="nt-drop-line nt-drop-after" style={{ left: 6 + 16 * Math.min(place!.depth, 2) }} /> : null}
              {hasChildren ? (
                <button
                  type="button"
                  tabIndex={-1}
                  aria-hidden
                  className={`nt-chevron${open ? " nt-open" : ""}`}
                  style={{ left: 16 * depth + 2 }}
                  onClick={() => setFold(id, open)}
                >
                  <ChevronRight size={12} aria-hidden />
                </button>
              ) : null}
              <CollectionIcon collection={node.item} size={10} />
              {renaming === id ? (
                <RenameField
                  collection={node.item}
                  onDone={(name) => {
                    setRenaming(null);
                    focusAfter.current = id;
                    const trimmed = name?.trim();
                    if (trimmed && trimmed !== node.item.name) {
                      actions.rename(id, trimmed).catch((failure: unknown) => actions.alert(errorText(failure)));
                    }
                  }}
                />
              ) : (
                <span className="nt-tree-name">{node.item.name}</span>
              )}
              <span className="nt-count">{formatNumber(node.total)}</span>
              <button
                type="button"
                tabIndex={-1}
                className="nt-row-menu"
                aria-label={t("sidebar.collectionMenu", { name: node.item.name })}
                aria-haspopup="menu"
                onClick={(event) => setMenu({ id, anchor: (event.currentTarget.closest(".nt-tree-row") as HTMLElement).getBoundingClientRect(), sub: false })}
              >
                <Ellipsis size={14} aria-hidden />
              </button>
            </div>
          );
        })}
      </div>
      {dragging ? (
        <div className="nt-tree-drag-picture" style={{ left: dragging.x + 12, top: dragging.y + 8 }} aria-hidden>
          {(() => {
            const moving = collections.find((c) => c.id === dragging.id);
            return moving ? (
              <>
                <CollectionIcon collection={moving} size={10} />
                <span className="nt-tree-drag-name">{moving.name}</span>
                {dragging.hint ? <span className="nt-tree-drag-hint">{dragging.hint}</span> : null}
              </>
            ) : null;
          })()}
        </div>
      ) : null}
      <div className="nt-visually-hidden" aria-live="polite">
        {dragging?.hint ?? ""}
      </div>
      {menu && menuNode ? (
        <RowMenu
          node={menuNode}
          nodes={nodes}
          anchor={menu.anchor}
          onClose={() => {
            setMenu(null);
            rowRefs.current.get(menu.id)?.focus();
          }}
          onRename={() => {
            setMenu(null);
            setRenaming(menu.id);
          }}
          onStyle={() => {
            setMenu(null);
            setStyling({ id: menu.id, anchor: menu.anchor });
          }}
          onNewInside={() => {
            setMenu(null);
            actions.newInside(menuNode.item);
          }}
          onMove={(parent) => {
            setMenu(null);
            focusAfter.current = menu.id;
            void runMove({ id: menu.id, parent, before: null });
          }}
          onDelete={() => {
            setMenu(null);
            actions.remove(menuNode.item);
          }}
        />
      ) : null}
      {styling && stylingCollection ? (
        <StylePicker
          collection={stylingCollection}
          anchor={styling.anchor}
          onStyle={(style: Style) => {
            actions.style(styling.id, style.color, style.icon).catch((failure: unknown) => actions.alert(errorText(failure)));
          }}
          onClose={() => setStyling(null)}
        />
      ) : null}
    </>
  );
});

function RenameField({ collection, onDone }: { collection: Collection; onDone: (name: string | null) => void }) {
  const { t } = useTranslation();
  const ref = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  useEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
  const finish = (name: string | null) => {
    if (done.current) return;
    done.current = true;
    onDone(name);
  };
  return (
    <input
      ref={ref}
      className="nt-rename"
      aria-label={t("sidebar.renameField", { name: collection.name })}
      defaultValue={collection.name}
      onKeyDown={(event) => {
        event.stopPropagation();
        if (event.key === "Enter") {
          event.preventDefault();
          finish(event.currentTarget.value);
        } else if (event.key === "Escape") {
          event.preventDefault();
          finish(null);
        }
      }}
      onBlur={(event) => finish(event.currentTarget.value)}
    />
  );
}

const MENU_WIDTH = 232;
const SUBMENU_WIDTH = 248;

function RowMenu({
  node,
  nodes,
  anchor,
  onClose,
  onRename,
  onStyle,
  onNewInside,
  onMove,
  onDelete,
}: {
  node: TreeNode;
  nodes: readonly TreeNode[];
  anchor: DOMRect;
  onClose: () => void;
  onRename: () => void;
  onStyle: () => void;
  onNewInside: () => void;
  onMove: (parent: number | null) => void;
  onDelete: () => void;
}) {
  const { t } = useTranslation();
  const box = useRef<HTMLDivElement>(null);
  const [sub, setSub] = useState(false);
  const id = node.item.id;
  const parent = positionInfo(nodes, id)?.parent ?? null;
  const inside = new Set(subtreeIds(node));
  const targets = flattenTree(nodes).filter((other) => !inside.has(other.item.id));
  const canInside = canAddChild(node);

  useEffect(() => {
    box.current?.querySelector<HTMLElement>("[role=menuitem]:not([aria-disabled=true])")?.focus();
    const outside = (event: PointerEvent) => {
      if (box.current && !box.current.contains(event.target as Node)) onClose();
    };
    window.addEventListener("pointerdown", outside, true);
    return () => window.removeEventListener("pointerdown", outside, true);
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const onKey = (event: React.KeyboardEvent) => {
    if (moveMenuFocus(event, box.current)) return;
    if (event.key === "Escape" || event.key === "Tab") {
      event.preventDefault();
      event.stopPropagation();
      if (sub && event.key === "Escape") setSub(false);
      else onClose();
    } else if (event.key === "ArrowRight" && (document.activeElement as HTMLElement)?.dataset.sub !== undefined) {
      event.preventDefault();
      setSub(true);
    } else if (event.key === "ArrowLeft" && sub) {
      event.preventDefault();
      setSub(false);
      box.current?.querySelector<HTMLElement>("[data-sub]")?.focus();
    }
  };

  useEffect(() => {
    if (sub) box.current?.querySelector<HTMLElement>(".nt-popsubmenu [role=menuitemradio]:not([aria-disabled=true])")?.focus();
  }, [sub]);

  const left = Math.min(anchor.right - 24, window.innerWidth - MENU_WIDTH - 8);
  const top = Math.min(anchor.bottom, window.innerHeight - 240);
  const item = (label: string, action: () => void, options: { disabled?: boolean; hint?: string; keys?: string } = {}) => (
    <div
      role="menuitem"
      tabIndex={-1}
      aria-disabled={options.disabled || undefined}
      className="nt-popmenu-item"
      title={options.disabled ? options.hint : undefined}
      onClick={() => !options.disabled && action()}
      onKeyDown={(event) => {
        if ((event.key === "Enter" || event.key === " ") && !options.disabled) {
          event.preventDefault();
          action();
        }
      }}
    >
      <span>{label}</span>
      {options.disabled && options.hint ? <span className="nt-popmenu-hint">{options.hint}</span> : null}
      {options.keys ? <kbd className="nt-keycap">{options.keys}</kbd> : null}
    </div>
  );

  const topAllowed = parent !== null && canMoveUnder(nodes, id, null);
  return (
    <div ref={box} role="menu" aria-label={t("sidebar.collectionMenu", { name: node.item.name })} className="nt-popmenu" style={{ left, top, width: MENU_WIDTH }} onKeyDown={onKey}>
      {item(t("sidebar.rename"), onRename, { keys: "F2" })}
      {item(t("sidebar.style"), onStyle)}
      {item(t("sidebar.newInside"), onNewInside, { disabled: !canInside, hint: t("sidebar.tooDeep") })}
      <div
        role="menuitem"
        tabIndex={-1}
        aria-haspopup="menu"
        aria-expanded={sub}
        data-sub=""
        className="nt-popmenu-item"
        onClick={() => setSub((value) => !value)}
        onKeyDown={(event) => {
          if (event.key === "Enter" || event.key === " ") {
            event.preventDefault();
            setSub(true);
          }
        }}
      >
        <span>{t("sidebar.moveTo")}</span>
        <ChevronRight size={12} aria-hidden />
      </div>
      {sub ? (
        <div role="menu" className="nt-popmenu nt-popsubmenu" style={{ width: SUBMENU_WIDTH }}>
          {[{ key: null as number | null, label: t("sidebar.topLevel"), depth: 0, checked: parent === null, allowed: topAllowed }, ...targets.map((target) => ({ key: target.item.id as number | null, label: target.item.name, depth: target.depth, checked: parent?.id === target.item.id, allowed: parent?.id !== target.item.id && canMoveUnder(nodes, id, target.item.id) }))].map((choice) => (
            <div
              key={choice.key ?? "top"}
              role="menuitemradio"
              aria-checked={choice.checked}
              aria-disabled={!choice.allowed || undefined}
              tabIndex={-1}
              className="nt-popmenu-item"
              style={{ paddingLeft: 12 + 12 * Math.min(2, choice.depth) }}
              title={!choice.allowed && !choice.checked ? t("sidebar.tooDeep") : undefined}
              onClick={() => choice.allowed && onMove(choice.key)}
              onKeyDown={(event) => {
                if ((event.key === "Enter" || event.key === " ") && choice.allowed) {
                  event.preventDefault();
                  onMove(choice.key);
                }
              }}
            >
              {choice.label}
            </div>
          ))}
          <div role="separator" className="nt-popmenu-separator" />
          <div className="nt-popmenu-note">{t("sidebar.moveKeys")}</div>
        </div>
      ) : null}
      <div role="separator" className="nt-popmenu-separator" />
      {item(t("sidebar.deleteMenu"), onDelete)}
    </div>
  );
}
