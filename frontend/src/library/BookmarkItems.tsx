// One bookmark as a card (grid looks) or a row (list look), with its buttons and its menu.
// Titles, notes, tags and names are always text nodes; only http and https addresses become
// links.

import { memo, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type MouseEvent, type ReactNode } from "react";
import { BookOpen, Check, ExternalLink, HardDriveDownload, MoreHorizontal, Notebook, RotateCcw, Star, Trash2, FolderInput } from "lucide-react";
import { shownLanguage, translate } from "../i18n/i18n";
import { buildTree, flattenTree, type Collection } from "../shared/tree";
import { ctrlKeyText } from "../shared/view";
import { safeHref, type BookmarkActions } from "./actions";
import { elementAnchor, pointAnchor, useMenuState, type MenuEntry } from "./Menu";
import { CollectionIcon, PreviewPicture, SiteIcon } from "./pictures";
import type { Bookmark } from "./types";

// The buttons' pictures, made once: a card filled with another bookmark leaves them as they are.
const ICONS = {
  bookOpen14: <BookOpen size={14} aria-hidden="true" />,
  check14: <Check size={14} aria-hidden="true" />,
  externalLink14: <ExternalLink size={14} aria-hidden="true" />,
  rowExternal12: <ExternalLink size={12} className="nt-row-external" aria-hidden="true" />,
  folderInput14: <FolderInput size={14} aria-hidden="true" />,
  hardDriveDownload14: <HardDriveDownload size={14} aria-hidden="true" />,
  moreHorizontal16: <MoreHorizontal size={16} aria-hidden="true" />,
  notebook14: <Notebook size={14} aria-hidden="true" />,
  rotateCcw14: <RotateCcw size={14} aria-hidden="true" />,
  star14: <Star size={14} aria-hidden="true" />,
  trash14: <Trash2 size={14} aria-hidden="true" />,
};

// ---- Menus --------------------------------------------------------------------------------------

export function collectionPickerEntries(collections: readonly Collection[], pick: (id: number | null) => void, current: number | null): MenuEntry[] {
  const nodes = flattenTree(buildTree(collections));
  const byId = new Map(collections.map((c) => [c.id, c]));
  const entries: MenuEntry[] = [];
  if (collections.length > 8) {
    entries.push({
      kind: "search",
      label: translate("card.findCollection"),
      results: (query) => {
        const needle = query.trim().toLocaleLowerCase();
        return nodes
          .filter((n) => n.item.name.toLocaleLowerCase().includes(needle))
          .map((n) => {
            const path: string[] = [];
            for (let p = n.item.parent_id; p !== null && p !== undefined; p = byId.get(p)?.parent_id ?? null) path.unshift(`${byId.get(p)?.name ?? ""} › `);
            return { id: `find-${n.item.id}`, label: n.item.name, prefix: path.join(""), leading: <CollectionIcon collection={n.item} />, checked: n.item.id === current, onSelect: () => pick(n.item.id) };
          });
      },
    });
  }
  nodes.forEach((node, i) =>
    entries.push({
      id: `c-${node.item.id}`,
      label: node.item.name,
      leading: <CollectionIcon collection={node.item} />,
      indent: Math.min(node.depth, 2),
      keys: i < 9 ? String(i + 1) : undefined,
      checked: node.item.id === current,
      onSelect: () => pick(node.item.id),
    }),
  );
  if (collections.length > 0) entries.push({ kind: "separator" });
  entries.push({ id: "none", label: translate("card.noCollection"), checked: current === null, onSelect: () => pick(null) });
  return entries;
}

export function bookmarkMenuEntries(bookmark: Bookmark, collections: readonly Collection[], actions: BookmarkActions): MenuEntry[] {
  const enter = actions.openLinks === "browser" ? "Enter" : undefined;
  const open: MenuEntry = { id: "open", label: translate("card.openInBrowser"), icon: <ExternalLink size={14} />, keys: enter, onSelect: () => actions.openInBrowser(bookmark) };
  const copy: MenuEntry = { id: "copy", label: translate("card.copyLink"), keys: ctrlKeyText("C"), onSelect: () => actions.copyLink(bookmark) };
  if (bookmark.deleted_at !== null) {
    return [
      { id: "restore", label: translate("trash.restore"), icon: <RotateCcw size={14} />, onSelect: () => actions.restore(bookmark) },
      { kind: "separator" },
      ...(enter ? [open] : []),
      copy,
      { kind: "separator" },
      { id: "forever", label: translate("trash.deleteForever"), icon: <Trash2 size={14} />, keys: "Del", onSelect: () => actions.deleteForever(bookmark) },
    ];
  }
  const inReading = bookmark.reading_at !== null || bookmark.read_at !== null;
  return [
    open,
    copy,
    { id: "edit", label: translate("card.edit"), keys: "E", onSelect: () => actions.edit(bookmark) },
    { kind: "separator" },
    { id: "fav", label: translate(bookmark.is_favorite ? "card.unfavorite" : "card.favorite"), icon: <Star size={14} />, keys: "F", onSelect: () => actions.toggleFavorite(bookmark) },
    { id: "reading", label: translate(bookmark.reading_at !== null ? "card.fromReading" : "card.toReading"), icon: <BookOpen size={14} />, keys: "R", onSelect: () => actions.toggleReading(bookmark) },
    ...(inReading
      ? [{ id: "read", label: translate(bookmark.read_at ? "card.markUnread" : "card.markRead"), onSelect: () => actions.setRead(bookmark, !bookmark.read_at) } as MenuEntry]
      : []),
    ...(actions.toggleOffline
      ? [{ id: "offline", label: translate(bookmark.offline_at ? "card.removeOffline" : "card.saveOffline"), icon: <HardDriveDownload size={14} />, keys: "O", onSelect: () => actions.toggleOffline?.(bookmark) } as MenuEntry]
      : []),
    {
      id: "move",
      label: translate("card.moveTo"),
      icon: <FolderInput size={14} />,
      submenuWidth: 264,
      submenu: collectionPickerEntries(collections, (id) => actions.moveTo(bookmark, id), bookmark.collection_id),
    },
    { id: "tag", label: translate("card.addTag"), onSelect: () => actions.edit(bookmark, "tags") },
    { kind: "separator" },
    { id: "refresh", label: translate("card.refresh"), onSelect: () => actions.refreshPreview(bookmark) },
    { kind: "separator" },
    { id: "trash", label: translate("card.delete"), icon: <Trash2 size={14} />, keys: "Del", onSelect: () => actions.trash(bookmark) },
  ];
}

function useBookmarkMenu(bookmark: Bookmark, collections: readonly Collection[], actions: BookmarkActions) {
  const label = translate("card.actions", { title: bookmark.title || bookmark.url });
  const state = useMenuState(label, () => bookmarkMenuEntries(bookmark, collections, actions));
  const triggerRef = useRef<HTMLButtonElement>(null);
  const trigger = (
    <button
      ref={triggerRef}
      type="button"
      className="nt-iconbtn nt-card-menu"
      aria-label={label}
      aria-haspopup="menu"
      aria-expanded={state.open}
      title={state.open ? undefined : label}
      onClick={(e) => state.show(state.open ? null : elementAnchor(e.currentTarget), e.currentTarget)}
    >
      {ICONS.moreHorizontal16}
    </button>
  );
  return {
    menu: state.menu,
    open: state.open,
    show: state.show,
    trigger,
    onContextMenu: (event: MouseEvent) => {
      event.preventDefault();
      state.show(pointAnchor(event.clientX, event.clientY), event.currentTarget);
    },
    onKey: (event: KeyboardEvent) => {
      if (event.key === "ContextMenu" || (event.shiftKey && event.key === "F10")) {
        event.preventDefault();
        if (triggerRef.current) state.show(elementAnchor(triggerRef.current), triggerRef.current);
        return true;
      }
      return false;
    },
  };
}

// ---- Small pieces ----------------------------------------------------------------------------------

const DAY = 86_400_000;

export function daysLeft(deletedAt: string, now = Date.now()): number {
  return Math.max(0, Math.ceil((Date.parse(deletedAt) + 30 * DAY - now) / DAY));
}

function DaysLeft({ deletedAt }: { deletedAt: string }) {
  const count = daysLeft(deletedAt);
  return <span className="nt-days-left">{count === 0 ? translate("trash.lastDay") : translate("trash.daysLeft", { count })}</span>;
}

// Making a date format costs far more than using one, and every row of a new list formats its
// date: the formats are made once per language and shape.
const dateFormats = new Map<string, Intl.DateTimeFormat>();
function dateFormat(locale: string | undefined, shape: "time" | "day" | "year"): Intl.DateTimeFormat {
  const key = `${locale ?? ""}\u0000${shape}`;
  let format = dateFormats.get(key);
  if (!format) {
    const options: Intl.DateTimeFormatOptions =
      shape === "time" ? { hour: "2-digit", minute: "2-digit" } : shape === "day" ? { day: "numeric", month: "short" } : { day: "numeric", month: "short", year: "numeric" };
    format = new Intl.DateTimeFormat(locale, options);
    dateFormats.set(key, format);
  }
  return format;
}

export function dateText(iso: string, locale?: string, now = new Date()): string {
  const date = new Date(iso);
  const sameDay = date.getDate() === now.getDate() && date.getMonth() === now.getMonth() && date.getFullYear() === now.getFullYear();
  if (sameDay) return dateFormat(locale, "time").format(date);
  return dateFormat(locale, date.getFullYear() !== now.getFullYear() ? "year" : "day").format(date);
}

const isControl = (target: EventTarget | null) => target instanceof Element && target.closest("button, a, input, textarea, select, [role=menu], [role^=menuitem]") !== null;

function FavoriteButton({ bookmark, actions }: { bookmark: Bookmark; actions: BookmarkActions }) {
  return (
    <button
      type="button"
      className={`nt-iconbtn nt-fav${bookmark.is_favorite ? " nt-on" : ""}`}
      aria-pressed={bookmark.is_favorite}
      aria-label={translate(bookmark.is_favorite ? "card.unfavorite" : "card.favorite")}
      onClick={() => actions.toggleFavorite(bookmark)}
    >
      {ICONS.star14}
    </button>
  );
}

function NoteMarker({ bookmark, actions }: { bookmark: Bookmark; actions: BookmarkActions }) {
  // Held with the bookmark it was for: a new list fills this card with another bookmark.
  const [peekFor, setPeekFor] = useState<number | null>(null);
  const peek = peekFor === bookmark.id;
  const setPeek = (shown: boolean) => setPeekFor(shown ? bookmark.id : null);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => {
    if (!peek) return;
    const hide = () => setPeek(false);
    window.addEventListener("scroll", hide, true);
    window.addEventListener("resize", hide);
    return () => {
      window.removeEventListener("scroll", hide, true);
      window.removeEventListener("resize", hide);
    };
  }, [peek]);
  useEffect(() => () => clearTimeout(timer.current), []);
  if (!bookmark.notes || bookmark.notes.trim() === "") return null;
  return (
    <span className="nt-note-wrap">
      <button
        type="button"
        className="nt-iconbtn nt-note"
        aria-label={translate("card.editNote")}
        aria-description={bookmark.notes}
        onPointerEnter={() => (timer.current = setTimeout(() => setPeek(true), 300))}
        onPointerLeave={() => {
          clearTimeout(timer.current);
          setPeek(false);
        }}
        onFocus={() => setPeek(true)}
        onBlur={() => setPeek(false)}
        onKeyDown={(e) => e.key === "Escape" && setPeek(false)}
        onClick={() => actions.edit(bookmark, "notes")}
      >
        {ICONS.notebook14}
      </button>
      {peek && (
        <span className="nt-note-peek" role="tooltip" dir="auto">
          {bookmark.notes}
        </span>
      )}
    </span>
  );
}

// `picture` false leaves the save-offline button's picture out: the button is faded out until
// its card or row is pointed at or focused, and keeps its place without it.
function OfflineMark({ bookmark, actions, picture = true }: { bookmark: Bookmark; actions: BookmarkActions; picture?: boolean }) {
  if (bookmark.offline_at) {
    return (
      <span className="nt-offline-mark" title={translate("card.savedOffline")} aria-label={translate("card.savedOffline")}>
        {ICONS.hardDriveDownload14}
      </span>
    );
  }
  const save = actions.toggleOffline;
  if (!save) return null;
  return (
    <button type="button" className="nt-iconbtn nt-offline-btn" aria-label={translate("card.saveOfflineShort")} onClick={() => save(bookmark)}>
      {picture && ICONS.hardDriveDownload14}
    </button>
  );
}

function DomainButton({ bookmark, actions }: { bookmark: Bookmark; actions: BookmarkActions }) {
  return (
    <button type="button" className="nt-domain" dir="auto" title={translate("card.filterDomain", { domain: bookmark.domain })} onClick={() => actions.filterDomain(bookmark.domain)}>
      {bookmark.domain}
    </button>
  );
}

// Another list, or the scroll, fills a card or row with another bookmark: a menu open for the
// one before closes.
function useMenusClosedOnRefill(id: number, menus: readonly { open: boolean; show: (at: null) => void }[]) {
  const [shownId, setShownId] = useState(id);
  if (shownId !== id) {
    setShownId(id);
    for (const menu of menus) if (menu.open) menu.show(null);
  }
}

// What a card or row shows only while it is pointed at or focused is made only then: most of
// them scroll past without it. Held with the bookmark it was made for, and kept while it stays,
// so focus inside those parts is never lost.
function useHoverParts(id: number): [boolean, () => void] {
  const [partsFor, setPartsFor] = useState<number | null>(null);
  return [partsFor === id, () => partsFor !== id && setPartsFor(id)];
}

const INNER_CONTROLS = "button, a[href], input, select, textarea";

// Keys among a card's own controls once one of them has focus (by pointer, or handed back by
// a menu): Left and Right go round them, Up, Down and Escape go back to the card.
function innerControlKey(event: KeyboardEvent, card: HTMLElement): boolean {
  const target = event.target as HTMLElement;
  if (target === card || event.ctrlKey || event.metaKey || event.altKey || !target.matches(INNER_CONTROLS)) return false;
  const controls = [...card.querySelectorAll<HTMLElement>(INNER_CONTROLS)].filter((control) => !control.closest("[role=menu]") && control.getClientRects().length > 0);
  const at = controls.indexOf(target);
  if (at < 0) return false;
  if (event.key === "ArrowRight" || event.key === "ArrowLeft") {
    const step = (event.key === "ArrowRight") === (getComputedStyle(card).direction !== "rtl") ? 1 : -1;
    controls[(at + step + controls.length) % controls.length]!.focus();
  } else if (event.key === "ArrowUp" || event.key === "ArrowDown" || event.key === "Escape") {
    card.focus();
  } else {
    return false;
  }
  event.preventDefault();
  event.stopPropagation();
  return true;
}

// Pointer and keys shared by cards and rows. A card or row is one stop of the Tab order: its
// own controls stay out of it (their actions are in its menu and keys), so Tab walks from
// bookmark to bookmark instead of through eight buttons of each.
function useItemInput(bookmark: Bookmark, actions: BookmarkActions, menuKey: (e: KeyboardEvent) => boolean) {
  // Cards are articles and rows divs; both take the same handlers.
  const ref = useRef<HTMLDivElement & HTMLElement>(null);
  useLayoutEffect(() => {
    for (const control of ref.current?.querySelectorAll(INNER_CONTROLS) ?? []) if (control.getAttribute("tabindex") !== "-1") control.setAttribute("tabindex", "-1");
  });
  return {
    ref,
    onClickCapture: (event: MouseEvent) => {
      if ((event.target as Element).closest("[role=menu]")) return;
      if (event.shiftKey || event.ctrlKey || event.metaKey) {
        event.preventDefault();
        event.stopPropagation();
        actions.select(bookmark.id, event.shiftKey ? "range" : "toggle");
      }
    },
    onClick: (event: MouseEvent) => {
      if (!isControl(event.target)) actions.select(bookmark.id, "only");
    },
    onDoubleClick: (event: MouseEvent) => {
      if (isControl(event.target) || event.shiftKey || event.ctrlKey || event.metaKey || event.altKey) return;
      window.getSelection()?.removeAllRanges();
      actions.follow(bookmark);
    },
    onMouseDown: (event: MouseEvent) => {
      if (event.shiftKey || event.detail >= 2) event.preventDefault();
    },
    onKeyDown: (event: KeyboardEvent) => {
      if (menuKey(event)) return;
      if (ref.current && innerControlKey(event, ref.current)) return;
      if (event.target !== event.currentTarget || event.ctrlKey || event.metaKey || event.altKey || event.shiftKey) return;
      if (event.key === "Enter") {
        event.preventDefault();
        actions.follow(bookmark);
      } else if (event.key === " ") {
        // Without a reader Space only keeps the page from scrolling.
        event.preventDefault();
        if (!event.repeat && bookmark.deleted_at === null) actions.read?.(bookmark);
      }
    },
  };
}

function TitleLink({ bookmark, actions, children }: { bookmark: Bookmark; actions: BookmarkActions; children: ReactNode }) {
  const href = safeHref(bookmark.url);
  if (!href) return <span className="nt-title-text">{children}</span>;
  return (
    <a
      className="nt-title-link"
      href={href}
      rel="noreferrer noopener"
      draggable={false}
      onClick={(e) => {
        e.preventDefault();
        if (e.button === 0 && !e.shiftKey && !e.ctrlKey && !e.metaKey) actions.follow(bookmark);
      }}
      onAuxClick={(e) => e.preventDefault()}
    >
      {children}
    </a>
  );
}

// ---- Card ----------------------------------------------------------------------------------------

export interface CardProps {
  bookmark: Bookmark;
  collections: readonly Collection[];
  actions: BookmarkActions;
  selected: boolean;
  dense: boolean;
  fresh: boolean;
  // False while a new list draws its first frames: a cover not yet drawn for its link waits
  // for its pattern until this turns true.
  strip?: boolean;
}

export const Card = memo(function Card({ bookmark, collections, actions, selected, dense, fresh, strip = true }: CardProps) {
  // The hover strip with the menu button and the save-offline button's picture.
  const [pointedAt, showParts] = useHoverParts(bookmark.id);
  const menu = useBookmarkMenu(bookmark, collections, actions);
  const hoverParts = pointedAt || menu.open;
  useMenusClosedOnRefill(bookmark.id, [menu]);
  // Keys reach a card only once it or a part of it holds focus, which has made its strip, so
  // the menu keys find the menu button.
  const input = useItemInput(bookmark, actions, menu.onKey);
  const trashed = bookmark.deleted_at !== null;
  const title = bookmark.title.trim() || bookmark.url;
  return (
    <article
      className={`nt-card${dense ? " nt-card-dense" : ""}${selected ? " nt-selected" : ""}${fresh ? " nt-fresh" : ""}${menu.open ? " nt-menu-open" : ""}`}
      data-id={bookmark.id}
      role="row"
      tabIndex={0}
      aria-selected={selected}
      aria-label={title}
      onContextMenu={menu.onContextMenu}
      onPointerEnter={showParts}
      onPointerMove={showParts}
      onFocus={showParts}
      {...input}
    >
      <div role="gridcell" className="nt-cell">
      <div className="nt-card-frame">
        <PreviewPicture bookmark={bookmark} live pattern={strip} />
        {selected && (
          <span className="nt-card-check" aria-hidden="true">
            {ICONS.check14}
          </span>
        )}
        {hoverParts && (
          <div className="nt-card-strip">
            {safeHref(bookmark.url) && (
              <button type="button" className="nt-iconbtn" aria-label={translate("card.openInBrowserOf", { title })} onClick={(e) => e.detail <= 1 && actions.openInBrowser(bookmark)}>
                {ICONS.externalLink14}
              </button>
            )}
            {trashed ? (
              <button type="button" className="nt-iconbtn" aria-label={translate("trash.restore")} onClick={() => actions.restore(bookmark)}>
                {ICONS.rotateCcw14}
              </button>
            ) : actions.read ? (
              <button type="button" className="nt-iconbtn" aria-label={translate("card.readOf", { title })} onClick={() => actions.read?.(bookmark)}>
                {ICONS.bookOpen14}
              </button>
            ) : null}
            {menu.trigger}
          </div>
        )}
      </div>
      <div className="nt-card-meta">
        <SiteIcon bookmark={bookmark} />
        <DomainButton bookmark={bookmark} actions={actions} />
        <span className="nt-grow" />
        {trashed ? (
          <DaysLeft deletedAt={bookmark.deleted_at!} />
        ) : (
          <>
            <OfflineMark bookmark={bookmark} actions={actions} picture={hoverParts} />
            <NoteMarker bookmark={bookmark} actions={actions} />
            <FavoriteButton bookmark={bookmark} actions={actions} />
          </>
        )}
      </div>
      <h3 className="nt-card-title" dir="auto">
        <TitleLink bookmark={bookmark} actions={actions}>
          {title}
        </TitleLink>
      </h3>
      {menu.menu}
      </div>
    </article>
  );
});

// ---- Row -----------------------------------------------------------------------------------------

export interface RowProps {
  bookmark: Bookmark;
  collections: readonly Collection[];
  actions: BookmarkActions;
  selected: boolean;
  compact: boolean;
  noteColumn: boolean;
  fresh: boolean;
}

export const Row = memo(function Row({ bookmark, collections, actions, selected, compact, noteColumn, fresh }: RowProps) {
  // The date's buttons and the save-offline button's picture.
  const [pointedAt, showParts] = useHoverParts(bookmark.id);
  const menu = useBookmarkMenu(bookmark, collections, actions);
  const input = useItemInput(bookmark, actions, menu.onKey);
  const trashed = bookmark.deleted_at !== null;
  const title = bookmark.title.trim() || bookmark.url;
  const collection = collections.find((c) => c.id === bookmark.collection_id);
  const moveMenu = useMenuState(translate("card.moveTo"), () => collectionPickerEntries(collections, (id) => actions.moveTo(bookmark, id), bookmark.collection_id));
  useMenusClosedOnRefill(bookmark.id, [menu, moveMenu]);
  const hoverParts = pointedAt || menu.open || moveMenu.open;
  return (
    <div
      className={`nt-row${compact ? " nt-row-compact" : ""}${noteColumn ? " nt-row-notes" : ""}${selected ? " nt-selected" : ""}${fresh ? " nt-fresh" : ""}`}
      data-id={bookmark.id}
      role="row"
      tabIndex={0}
      aria-selected={selected}
      aria-label={title}
      onContextMenu={menu.onContextMenu}
      onPointerEnter={showParts}
      onPointerMove={showParts}
      onFocus={showParts}
      {...input}
    >
      <div role="gridcell" className="nt-cell">
      <div className="nt-row-picture" onClick={(e) => e.button === 0 && !e.shiftKey && !e.ctrlKey && !e.metaKey && actions.follow(bookmark)}>
        <PreviewPicture bookmark={bookmark} small />
      </div>
      <div className="nt-row-main">
        <div className="nt-row-title" dir="auto">
          <TitleLink bookmark={bookmark} actions={actions}>
            {title}
          </TitleLink>
          {actions.openLinks === "browser" && ICONS.rowExternal12}
        </div>
        <div className="nt-row-meta">
          <SiteIcon bookmark={bookmark} size={12} />
          <DomainButton bookmark={bookmark} actions={actions} />
          {bookmark.description && (
            <span className="nt-row-description" dir="auto">
              · {bookmark.description}
            </span>
          )}
        </div>
      </div>
      {!compact && (
        <div className="nt-row-tags">
          {bookmark.tags.slice(0, 3).map((tag) => (
            <button key={tag} type="button" className="nt-tag" dir="auto" onClick={() => actions.filterTag(tag)}>
              #{tag}
            </button>
          ))}
        </div>
      )}
      <div className="nt-row-collection" dir="auto">
        {collection ? (
          <>
            <CollectionIcon collection={collection} />
            <span className="nt-row-collection-name">{collection.name}</span>
          </>
        ) : (
          <span className="nt-muted">{translate("card.noCollection")}</span>
        )}
      </div>
      <div className="nt-row-marks">
        {!trashed && <OfflineMark bookmark={bookmark} actions={actions} picture={hoverParts} />}
        {!trashed && <NoteMarker bookmark={bookmark} actions={actions} />}
        {!trashed && <FavoriteButton bookmark={bookmark} actions={actions} />}
      </div>
      <div className="nt-row-date">
        <span className="nt-row-date-text">{trashed ? <DaysLeft deletedAt={bookmark.deleted_at!} /> : dateText(bookmark.created_at, shownLanguage())}</span>
        <span className="nt-row-date-actions">
          {!hoverParts ? null : trashed ? (
            <>
              <button type="button" className="nt-iconbtn" aria-label={translate("trash.restore")} onClick={() => actions.restore(bookmark)}>
                {ICONS.rotateCcw14}
              </button>
              <button type="button" className="nt-iconbtn" aria-label={translate("trash.deleteForever")} onClick={() => actions.deleteForever(bookmark)}>
                {ICONS.trash14}
              </button>
            </>
          ) : (
            <>
              <button type="button" className="nt-iconbtn" aria-label={translate("card.moveTo")} onClick={(e) => moveMenu.show(elementAnchor(e.currentTarget), e.currentTarget)}>
                {ICONS.folderInput14}
              </button>
              <button type="button" className="nt-iconbtn" aria-label={translate("card.delete")} onClick={() => actions.trash(bookmark)}>
                {ICONS.trash14}
              </button>
            </>
          )}
        </span>
      </div>
      {menu.trigger}
      {menu.menu}
      {moveMenu.menu}
      </div>
    </div>
  );
});
