// The pop-up menu used across the window: placement inside the window, keyboard movement,
// accelerators, submenus and a search field.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { Check, ChevronRight } from "lucide-react";
import { isMacKeyboard } from "../shared/view";
import { translate, formatNumber } from "../i18n/i18n";

export interface MenuItem {
  kind?: "item";
  id: string;
  label: string;
  icon?: ReactNode;
  leading?: ReactNode;
  dot?: string;
  prefix?: string;
  description?: string;
  keys?: string;
  count?: number;
  checked?: boolean;
  radio?: boolean;
  disabled?: boolean;
  disabledHint?: string;
  indent?: number;
  submenu?: MenuEntry[];
  submenuWidth?: number;
  onSelect?: () => void;
}

export type MenuEntry =
  | MenuItem
  | { kind: "separator" }
  | { kind: "heading"; label: string }
  | { kind: "hint"; label: string }
  | { kind: "search"; label: string; results: (query: string) => MenuEntry[] };

export type CloseReason = "outside" | "escape" | "selected";

export interface Anchor {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export function pointAnchor(x: number, y: number): Anchor {
  return { left: x, top: y, right: x, bottom: y };
}

export function elementAnchor(element: Element): Anchor {
  const r = element.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
}

export interface MenuProps {
  entries: MenuEntry[];
  anchor: Anchor;
  align?: "end" | "start";
  label: string;
  width?: number;
  nested?: boolean;
  trigger?: Element | null;
  onClose: (reason: CloseReason) => void;
}

const MARGIN = 8;

// Where a menu of the given size goes so that it stays inside the window.
export function placeMenu(anchor: Anchor, size: { width: number; height: number }, bounds: { width: number; height: number }, align: "end" | "start", nested: boolean) {
  const right = bounds.width - MARGIN;
  const bottom = bounds.height - MARGIN;
  let left = nested ? anchor.right + 4 : align === "end" ? anchor.right - size.width : anchor.left;
  let top = nested ? anchor.top - 6 : anchor.bottom + 6;
  if (left + size.width > right) left = nested ? anchor.left - size.width - 4 : right - size.width;
  if (top + size.height > bottom) top = Math.max(MARGIN, (nested ? anchor.bottom + 6 : anchor.top - 6) - size.height);
  return { left: Math.max(MARGIN, left), top };
}

// The key as item hints spell it: "Del", one upper-case character, "Ctrl C" (⌘C on Apple).
export function menuKeyName(event: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">, mac = isMacKeyboard()): string | null {
  let key = event.key === "Delete" ? "Del" : event.key;
  if ([...key].length === 1) key = key.toUpperCase();
  const ctrl = mac ? event.metaKey : event.ctrlKey;
  const other = mac ? event.ctrlKey : event.metaKey;
  if (ctrl && !other && !event.altKey) return mac ? `⌘${key}` : `${translate("common.ctrl")} ${key}`;
  if (event.ctrlKey || event.metaKey) return null;
  return key;
}

const isItem = (entry: MenuEntry): entry is MenuItem => entry.kind === undefined || entry.kind === "item";

let menuCount = 0;
const openMenus = new Set<HTMLElement>();

export function Menu({ entries, anchor, align = "end", label, width = 264, nested = false, trigger, onClose }: MenuProps) {
  const box = useRef<HTMLDivElement>(null);
  const search = useRef<HTMLInputElement>(null);
  const [query, setQuery] = useState("");
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  const [sub, setSub] = useState<{ index: number; anchor: Anchor } | null>(null);
  const returnFocus = useRef<Element | null>(null);
  const [id] = useState(() => `nt-menu-${++menuCount}`);

  const searchEntry = entries.find((e) => e.kind === "search") as Extract<MenuEntry, { kind: "search" }> | undefined;
  const shown: MenuEntry[] = (() => {
    if (!searchEntry || query.trim() === "") return entries;
    const at = entries.indexOf(searchEntry);
    return [...entries.slice(0, at + 1), ...searchEntry.results(query)];
  })();

  const close = useCallback(
    (reason: CloseReason) => {
      if (reason !== "outside" && returnFocus.current instanceof HTMLElement) returnFocus.current.focus({ preventScroll: true });
      onClose(reason);
    },
    [onClose],
  );

  useLayoutEffect(() => {
    const element = box.current;
    if (!element) return;
    const size = { width: element.offsetWidth, height: element.offsetHeight };
    setPlace(placeMenu(anchor, size, { width: window.innerWidth, height: window.innerHeight }, align, nested));
  }, [anchor, align, nested, shown.length]);

  useEffect(() => {
    returnFocus.current = document.activeElement;
    const element = box.current!;
    openMenus.add(element);
    if (search.current) search.current.focus({ preventScroll: true });
    else element.querySelector<HTMLElement>('[role^="menuitem"]:not([aria-disabled="true"])')?.focus({ preventScroll: true });
    return () => {
      openMenus.delete(element);
    };
  }, []);

  useEffect(() => {
    if (nested) return;
    const press = (event: PointerEvent) => {
      const target = event.target as Node;
      if (trigger?.contains(target)) return;
      for (const menu of openMenus) if (menu.contains(target)) return;
      close("outside");
    };
    const blur = () => close("outside");
    document.addEventListener("pointerdown", press, true);
    window.addEventListener("blur", blur);
    return () => {
      document.removeEventListener("pointerdown", press, true);
      window.removeEventListener("blur", blur);
    };
  }, [close, nested, trigger]);

  const items = () => [...(box.current?.querySelectorAll<HTMLElement>('[role^="menuitem"]') ?? [])];

  const activate = (item: MenuItem, element: HTMLElement | null) => {
    if (item.disabled) return;
    if (item.submenu) {
      if (element) setSub({ index: shown.indexOf(item), anchor: elementAnchor(element) });
      return;
    }
    close("selected");
    item.onSelect?.();
  };

  const accelerate = (name: string | null): boolean => {
    if (!name || name === "Enter") return false;
    const item = shown.find((e): e is MenuItem => isItem(e) && !e.disabled && e.keys === name);
    if (!item) return false;
    activate(item, null);
    return true;
  };

  const onItemKey = (event: React.KeyboardEvent<HTMLElement>, item: MenuItem) => {
    const list = items();
    const at = list.indexOf(event.currentTarget);
    const focus = (i: number) => list[(i + list.length) % list.length]?.focus();
    switch (event.key) {
      case "ArrowDown":
        focus(at + 1);
        break;
      case "ArrowUp":
        if (at === 0 && search.current) search.current.focus();
        else focus(at - 1);
        break;
      case "Home":
        focus(0);
        break;
      case "End":
        focus(list.length - 1);
        break;
      case "Escape":
        close("escape");
        break;
      case "ArrowLeft":
        if (nested) close("escape");
        else return;
        break;
      case "Tab":
        close("outside");
        break;
      case "ArrowRight":
        if (item.submenu) activate(item, event.currentTarget);
        else return;
        break;
      case "Enter":
      case " ":
        activate(item, event.currentTarget);
        break;
      default: {
        if (accelerate(menuKeyName(event.nativeEvent))) break;
        if (search.current && event.key.length === 1 && !event.ctrlKey && !event.metaKey && !event.altKey) {
          search.current.focus();
          return;
        }
        return;
      }
    }
    event.preventDefault();
    event.stopPropagation();
  };

  const onSearchKey = (event: React.KeyboardEvent<HTMLInputElement>) => {
    const list = items();
    if (event.key === "ArrowDown") list[0]?.focus();
    else if (event.key === "ArrowUp") list[list.length - 1]?.focus();
    else if (event.key === "Enter") {
      const first = shown.slice(shown.indexOf(searchEntry!) + 1).find(isItem);
      if (query.trim() !== "" && first) activate(first, null);
    } else if (event.key === "Escape") close("escape");
    else if (event.key === "Tab") close("outside");
    else if (query === "" && !event.ctrlKey && !event.metaKey && !event.altKey && accelerate(menuKeyName(event.nativeEvent))) undefined;
    else return;
    event.preventDefault();
    event.stopPropagation();
  };

  const host = (nested ? document.querySelector("dialog[open]") : trigger?.closest("dialog[open]")) ?? document.body;
  const style = place ? { left: place.left, top: place.top, width } : { left: -10000, top: -10000, width };
  const subItem = sub ? (shown[sub.index] as MenuItem | undefined) : undefined;

  return createPortal(
    <>
      <div ref={box} id={id} className="nt-menu" role="menu" aria-label={label} style={style} onContextMenu={(e) => e.preventDefault()}>
        {shown.map((entry, index) => {
          if (entry.kind === "separator") return <div key={`s${index}`} className="nt-menu-separator" role="separator" />;
          if (entry.kind === "heading") return <div key={`h${index}`} className="nt-menu-heading">{entry.label}</div>;
          if (entry.kind === "hint") return <div key={`i${index}`} className="nt-menu-hint">{entry.label}</div>;
          if (entry.kind === "search")
            return (
              <input
                key="search"
                ref={search}
                className="nt-menu-search"
                type="search"
                aria-label={entry.label}
                placeholder={entry.label}
                value={query}
                onChange={(e) => setQuery(e.target.value)}
                onKeyDown={onSearchKey}
              />
            );
          const item = entry;
          return (
            <div
              key={item.id}
              role={item.radio ? "menuitemradio" : item.checked !== undefined ? "menuitemcheckbox" : "menuitem"}
              aria-checked={item.checked === undefined ? undefined : item.checked}
              aria-disabled={item.disabled || undefined}
              aria-haspopup={item.submenu ? "menu" : undefined}
              title={item.disabled ? item.disabledHint : undefined}
              tabIndex={-1}
              className="nt-menu-item"
              style={{ paddingLeft: 9 + 16 * Math.min(2, item.indent ?? 0) }}
              onClick={(e) => activate(item, e.currentTarget)}
              onKeyDown={(e) => onItemKey(e, item)}
              onPointerEnter={(e) => {
                if (item.submenu && !item.disabled) setSub({ index, anchor: elementAnchor(e.currentTarget) });
                else if (sub) setSub(null);
              }}
            >
              <span className="nt-menu-lead">{item.leading ?? (item.dot ? <span className={`nt-dot nt-colour-${item.dot}`} /> : item.icon)}</span>
              <span className="nt-menu-text">
                <span className="nt-menu-label" dir="auto">
                  {item.prefix && <span className="nt-menu-prefix">{item.prefix}</span>}
                  {item.label}
                </span>
                {item.description && <span className="nt-menu-description">{item.description}</span>}
              </span>
              {item.checked && <Check size={14} className="nt-menu-check" aria-hidden="true" />}
              {item.count !== undefined && <span className="nt-menu-count">{formatNumber(item.count)}</span>}
              {item.keys && <span className="nt-menu-keys">{item.keys}</span>}
              {item.submenu && <ChevronRight size={14} aria-hidden="true" />}
            </div>
          );
        })}
      </div>
      {sub && subItem?.submenu && (
        <Menu
          key={sub.index}
          nested
          entries={subItem.submenu}
          anchor={sub.anchor}
          label={subItem.label}
          width={subItem.submenuWidth ?? 232}
          onClose={(reason) => {
            setSub(null);
            if (reason !== "escape") onClose(reason);
          }}
        />
      )}
    </>,
    host,
  );
}

// Which of several owners has the one menu open, and where.
export function useMenuState(label: string, entries: () => MenuEntry[], options: { align?: "end" | "start"; width?: number } = {}) {
  const [anchor, setAnchor] = useState<Anchor | null>(null);
  const trigger = useRef<Element | null>(null);
  const menu = anchor ? (
    <Menu entries={entries()} anchor={anchor} align={options.align} width={options.width} label={label} trigger={trigger.current} onClose={() => setAnchor(null)} />
  ) : null;
  return {
    menu,
    open: anchor !== null,
    show: (at: Anchor | null, from?: Element | null) => {
      if (from !== undefined) trigger.current = from;
      setAnchor(at);
    },
  };
}
