// The library page's toolbar: heading and count, search, sort, the view switch and More.

import { ArrowUpDown, BookOpen, Ellipsis, LayoutGrid, List, Grid3x3, Search } from "lucide-react";
import { forwardRef, useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import type { View } from "../library/appState";
import type { Sort } from "../shared/view";
import { ctrlKeyText } from "../shared/view";
import { IconButton, KeyCap } from "../ui/primitives";
import { PageHeading } from "../ui/toast";
import { formatNumber } from "../i18n/i18n";

const SORTS: Sort[] = ["newest", "oldest", "title", "site"];

export interface MenuEntry {
  kind?: "item" | "heading" | "separator" | "radio";
  label?: string;
  hint?: string;
  count?: number;
  checked?: boolean;
  action?: () => void;
}

// Up, Down, Home and End move round the menu's items; answers whether the key was one of them.
export function moveMenuFocus(event: KeyboardEvent, box: HTMLElement | null): boolean {
  const items = [...(box?.querySelectorAll<HTMLElement>("[role^=menuitem]") ?? [])].filter((item) => item.offsetParent !== null);
  const index = items.indexOf(document.activeElement as HTMLElement);
  const next = { ArrowDown: index + 1, ArrowUp: index - 1, Home: 0, End: items.length - 1 }[event.key];
  if (next === undefined || items.length === 0) return false;
  event.preventDefault();
  items[(next + items.length) % items.length]?.focus();
  return true;
}

// A small menu of the toolbar; arrows move, Escape and a press outside close it.
export function PopupMenu({ label, entries, width, anchor, onClose }: { label: string; entries: MenuEntry[]; width: number; anchor: DOMRect; onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const items = box.current?.querySelectorAll<HTMLElement>("[role^=menuitem]");
    const checked = box.current?.querySelector<HTMLElement>("[aria-checked=true]");
    (checked ?? items?.[0])?.focus();
    const outside = (event: PointerEvent) => {
      if (box.current && !box.current.contains(event.target as Node)) onClose();
    };
    window.addEventListener("pointerdown", outside, true);
    return () => window.removeEventListener("pointerdown", outside, true);
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  const left = Math.max(8, Math.min(anchor.right - width, window.innerWidth - width - 8));
  return (
    <div
      ref={box}
      role="menu"
      aria-label={label}
      className="nt-popmenu"
      style={{ left, top: anchor.bottom + 4, width }}
      onKeyDown={(event) => {
        if (moveMenuFocus(event, box.current)) return;
        if (event.key === "Escape" || event.key === "Tab") {
          event.preventDefault();
          event.stopPropagation();
          onClose();
        }
      }}
    >
      {entries.map((entry, index) => {
        if (entry.kind === "separator") return <div key={index} role="separator" className="nt-popmenu-separator" />;
        if (entry.kind === "heading") return <div key={index} className="nt-popmenu-heading">{entry.label}</div>;
        const choose = () => {
          onClose();
          entry.action?.();
        };
        return (
          <div
            key={index}
            role={entry.kind === "radio" ? "menuitemradio" : "menuitem"}
            aria-checked={entry.kind === "radio" ? Boolean(entry.checked) : undefined}
            tabIndex={-1}
            className="nt-popmenu-item"
            onClick={choose}
            onKeyDown={(event) => {
              if (event.key === "Enter" || event.key === " ") {
                event.preventDefault();
                choose();
              }
            }}
          >
            <span className="nt-popmenu-label">
              <span>{entry.label}</span>
              {entry.hint ? <span className="nt-popmenu-hint">{entry.hint}</span> : null}
            </span>
            {entry.count !== undefined && entry.count > 0 ? <span className="nt-count">{formatNumber(entry.count)}</span> : null}
          </div>
        );
      })}
    </div>
  );
}

// `onChange` gets the text and when its key came (the event's time stamp).
export const SearchField = forwardRef<HTMLInputElement, { value: string; onChange: (text: string, at: number) => void; narrow: boolean }>(function SearchField({ value, onChange, narrow }, ref) {
  const { t } = useTranslation();
  const [text, setText] = useState(value);
  const composing = useRef(false);
  // Follows the filters unless the person is in the middle of composing.
  useEffect(() => {
    if (!composing.current) setText(value);
  }, [value]);
  return (
    <div className="nt-search" style={{ width: narrow ? 200 : 320 }}>
      <Search size={14} aria-hidden />
      <input
        ref={ref}
        type="search"
        aria-label={t("toolbar.searchLabel")}
        placeholder={t("toolbar.searchPlaceholder")}
        value={text}
        onCompositionStart={() => (composing.current = true)}
        onCompositionEnd={(event) => {
          composing.current = false;
          onChange(event.currentTarget.value, event.timeStamp);
        }}
        onChange={(event) => {
          setText(event.target.value);
          if (!composing.current && !(event.nativeEvent as InputEvent).isComposing) onChange(event.target.value, event.timeStamp);
        }}
        onKeyDown={(event) => {
          if (event.key !== "Escape" || event.nativeEvent.isComposing) return;
          event.preventDefault();
          if (text !== "") {
            event.stopPropagation();
            setText("");
            onChange("", event.timeStamp);
          } else event.currentTarget.blur();
        }}
      />
      <KeyCap>{text !== "" ? "Esc" : ctrlKeyText("K")}</KeyCap>
    </div>
  );
});

export function Toolbar({
  title,
  count,
  search,
  onSearch,
  searchRef,
  sort,
  onSort,
  showSort,
  view,
  onView,
  narrow,
  moreEntries,
  readingMode,
}: {
  title: string;
  count: ReactNode;
  search: string;
  onSearch: (text: string, at: number) => void;
  searchRef: React.Ref<HTMLInputElement>;
  sort: Sort;
  onSort: (sort: Sort) => void;
  showSort: boolean;
  view: View;
  onView: (view: View) => void;
  narrow: boolean;
  moreEntries: MenuEntry[];
  readingMode?: { ref: React.MutableRefObject<HTMLButtonElement | null>; open: () => void };
}) {
  const { t } = useTranslation();
  const [menu, setMenu] = useState<{ which: "sort" | "more"; anchor: DOMRect } | null>(null);
  const bar = useRef<HTMLDivElement>(null);
  const [wide, setWide] = useState(false);
  const [roomy, setRoomy] = useState(true);
  useEffect(() => {
    const element = bar.current;
    if (!element) return;
    const rem = parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
    // The room is the page's width, not the bar's: a bar whose parts do not fit grows past
    // the page, and measuring the bar itself would then keep the labels that made it grow.
    const page = element.parentElement ?? element;
    const observer = new ResizeObserver(() => {
      const room = Math.min(element.clientWidth, page.clientWidth);
      setWide(room >= 60 * rem);
      // The heading, search, view switch and More take about 30rem; the reading button's
      // label needs 9rem more, with room for longer words than the English ones.
      setRoomy(room >= 44 * rem);
    });
    observer.observe(element);
    if (page !== element) observer.observe(page);
    return () => observer.disconnect();
  }, []);
  const views: { value: View; label: string; icon: ReactNode }[] = [
    { value: "grid", label: t("toolbar.grid"), icon: <LayoutGrid size={16} aria-hidden /> },
    { value: "dense", label: t("toolbar.denseGrid"), icon: <Grid3x3 size={16} aria-hidden /> },
    { value: "list", label: t("toolbar.list"), icon: <List size={16} aria-hidden /> },
  ];
  return (
    <div ref={bar} className="nt-toolbar" data-drag-region="" data-drop-header="">
      <PageHeading title={title} count={count} announce />
      <span style={{ flex: 1 }} />
      <SearchField ref={searchRef} value={search} onChange={onSearch} narrow={narrow} />
      {showSort ? (
        <button
          type="button"
          className="nt-btn nt-btn-ghost nt-sort"
          title={t("toolbar.sortHint", { order: t(`sort.${sort}`) })}
          aria-label={t("toolbar.sortHint", { order: t(`sort.${sort}`) })}
          aria-haspopup="menu"
          onClick={(event) => setMenu({ which: "sort", anchor: event.currentTarget.getBoundingClientRect() })}
        >
          <ArrowUpDown size={16} aria-hidden />
          {wide && !narrow ? <span>{t(`sort.${sort}`)}</span> : null}
        </button>
      ) : null}
      <div role="group" aria-label={t("toolbar.view")} className="nt-view-switch">
        {views.map((option) => (
          <IconButton key={option.value} label={option.label} aria-pressed={view === option.value} title={option.label} onClick={() => onView(option.value)}>
            {option.icon}
          </IconButton>
        ))}
      </div>
      <IconButton label={t("toolbar.more")} title={t("toolbar.more")} aria-haspopup="menu" onClick={(event) => setMenu({ which: "more", anchor: event.currentTarget.getBoundingClientRect() })}>
        <Ellipsis size={16} aria-hidden />
      </IconButton>
      {readingMode ? (
        <button
          ref={readingMode.ref}
          type="button"
          className="nt-btn nt-btn-outline nt-reading-open"
          aria-pressed="false"
          aria-label={narrow || !roomy ? t("readingMode.label") : undefined}
          title={narrow || !roomy ? t("readingMode.label") : undefined}
          onClick={readingMode.open}
        >
          <BookOpen size={16} aria-hidden />
          {narrow || !roomy ? null : <span>{t("readingMode.label")}</span>}
        </button>
      ) : null}
      {menu?.which === "sort" ? (
        <PopupMenu
          label={t("toolbar.sortBy")}
          width={200}
          anchor={menu.anchor}
          onClose={() => setMenu(null)}
          entries={SORTS.map((value) => ({ kind: "radio", label: t(`sort.${value}`), checked: sort === value, action: () => onSort(value) }))}
        />
      ) : null}
      {menu?.which === "more" ? <PopupMenu label={t("toolbar.more")} width={264} anchor={menu.anchor} onClose={() => setMenu(null)} entries={moreEntries} /> : null}
    </div>
  );
}
