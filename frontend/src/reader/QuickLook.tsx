// Quick look: the reader in a sheet over the library for the chosen bookmarks, moved with the
// arrow keys.

import { ExternalLink, Star } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { translate } from "../i18n/i18n";
import type { Bookmark } from "../library/types";
import { KeyCap } from "../ui/primitives";
import { OfflineButton } from "./controls";
import { useProgressTracker } from "./progress";
import { ReaderFrame, type LoadState, type Scroller } from "./ReaderFrame";
import type { Reading } from "./useReading";
import type { ReaderArticle } from "./pipeline";

const LEAVE_MS = 240;
const reducedMotion = () => typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;

function inField(target: EventTarget | null): boolean {
  const element = target as Element | null;
  return !!element && typeof element.closest === "function" && element.closest("input, textarea, select, [contenteditable=''], [contenteditable=true]") !== null;
}

export interface QuickLookProps {
  reading: Reading;
  bookmarks: readonly Bookmark[];
  section: string;
  narrow: boolean;
  onOpen: (url: string) => void;
  onFavorite: (bookmark: Bookmark) => void;
  // The chosen bookmark becomes the selection's anchor when it is selected.
  onShown: (id: number) => void;
}

export function QuickLook({ reading, bookmarks, section, narrow, onOpen, onFavorite, onShown }: QuickLookProps) {
  const sheet = reading.sheet!;
  const byId = new Map(bookmarks.map((b) => [b.id, b]));
  const list = sheet.ids.map((id) => byId.get(id)).filter((b): b is Bookmark => b !== undefined);
  const index = Math.min(Math.max(0, list.findIndex((b) => b.id === sheet.ids[sheet.index])), list.length - 1);
  const bookmark = list[index >= 0 ? index : 0];
  const dialog = useRef<HTMLDialogElement>(null);
  const before = useRef<HTMLElement | null>(document.activeElement instanceof HTMLElement ? document.activeElement : null);
  const firstId = useRef(bookmark?.id ?? null);
  const lastShown = useRef(bookmark?.id ?? null);
  const [leaving, setLeaving] = useState(false);
  const [status, setStatus] = useState<LoadState | null>(null);
  const [scroller, setScroller] = useState<Scroller | null>(null);
  const [attempt, setAttempt] = useState(0);
  const [live, setLive] = useState(false);
  const [busy, setBusy] = useState(false);
  const article = useRef<ReaderArticle | null>(null);

  useLayoutEffect(() => {
    const element = dialog.current;
    if (element && !element.open) element.showModal();
    element?.querySelector<HTMLElement>(".nt-quick-back")?.focus();
  }, []);

  useEffect(() => {
    if (!bookmark) return;
    lastShown.current = bookmark.id;
    setLive(false);
    article.current = null;
  }, [bookmark?.id]); // eslint-disable-line react-hooks/exhaustive-deps

  const close = useCallback(() => {
    if (leaving) return;
    setLeaving(true);
    const finish = () => {
      dialog.current?.close();
      reading.closeSheet();
      const last = lastShown.current;
      const card = last !== null && last !== firstId.current ? document.querySelector<HTMLElement>(`.nt-library-scroll [data-id="${last}"]`) : null;
      const target = card ?? before.current;
      if (target && target.isConnected) target.focus();
    };
    if (reducedMotion()) finish();
    else window.setTimeout(finish, LEAVE_MS);
  }, [leaving, reading]);

  const go = useCallback(
    (next: number) => {
      const target = list[next];
      if (!target) return;
      reading.setSheetIndex(sheet.ids.indexOf(target.id));
      onShown(target.id);
    },
    [list, reading, sheet.ids, onShown],
  );

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (leaving) {
        event.preventDefault();
        event.stopPropagation();
        return;
      }
      // The picture viewer and menus over the sheet take their own keys.
      if (document.querySelector(".nt-viewer[open], .nt-popmenu")) return;
      if (event.key === "Escape") {
        event.preventDefault();
        close();
        return;
      }
      if (event.ctrlKey || event.metaKey || event.altKey || event.shiftKey || inField(event.target) || list.length < 2) return;
      if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        event.preventDefault();
        go(Math.min(list.length - 1, Math.max(0, index + (event.key === "ArrowDown" ? 1 : -1))));
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [close, go, index, leaving, list.length]);

  const ready = status?.kind === "article" && bookmark !== undefined && status.url === bookmark.url;
  const progress = useProgressTracker(bookmark ?? null, scroller, ready);
  const failed = status?.kind === "failed" && status.url === bookmark?.url;
  // Moving on from a compact sheet keeps its height until the next article answers.
  const box = useRef<HTMLDivElement>(null);
  const [minHeight, setMinHeight] = useState<number | null>(null);
  useEffect(() => {
    if (status?.kind !== "loading") setMinHeight(null);
  }, [status?.kind]);

  if (!bookmark) return null;
  const offlineAt = reading.offlineAt(bookmark);
  const shownArticle = status?.kind === "article" ? status.article : null;
  return (
    <dialog
      ref={dialog}
      className="nt-quick"
      aria-label={bookmark.title || bookmark.url}
      data-leaving={leaving ? "" : undefined}
      onCancel={(event) => {
        event.preventDefault();
        close();
      }}
      onClick={(event) => {
        if (event.target === event.currentTarget) close();
      }}
    >
      <div ref={box} className="nt-quick-sheet" data-compact={failed ? "" : undefined} data-narrow={narrow ? "" : undefined} style={minHeight ? { minHeight } : undefined}>
        <div className="nt-quick-progress" aria-hidden="true">
          <span style={{ width: `${ready ? Math.round(progress * 100) : 0}%` }} />
        </div>
        <header className="nt-quick-head">
          <button type="button" className="nt-quick-back" onClick={close}>
            <KeyCap>Esc</KeyCap>
            <span>{translate("reader.back", { section })}</span>
          </button>
          {list.length > 1 && (
            <span className="nt-quick-position">
              <span aria-hidden="true">↑ ↓</span> {translate("reader.position", { current: index + 1, total: list.length })}
            </span>
          )}
          <span className="nt-quick-space" />
          {!failed && (
            <OfflineButton
              narrow
              saved={offlineAt !== null}
              busy={busy}
              disabled={offlineAt === null && !shownArticle}
              save={() => {
                setBusy(true);
                void reading.saveOfflineCopy(bookmark, shownArticle).finally(() => setBusy(false));
              }}
              update={() => {
                setBusy(true);
                void reading.saveOfflineCopy(bookmark, null).then((copy) => {
                  setBusy(false);
                  if (copy) {
                    setLive(false);
                    setAttempt((n) => n + 1);
                  }
                });
              }}
              remove={() => void reading.removeOfflineCopy(bookmark)}
            />
          )}
          {!failed && (
            <button type="button" className="nt-btn nt-btn-ghost nt-reading-icon" aria-label={translate("reader.openInBrowser")} title={translate("reader.openInBrowser")} onClick={() => onOpen(bookmark.url)}>
              <ExternalLink size={16} aria-hidden="true" />
            </button>
          )}
          <button
            type="button"
            className="nt-btn nt-btn-ghost nt-reading-icon"
            aria-pressed={bookmark.is_favorite}
            aria-label={translate(bookmark.is_favorite ? "card.unfavorite" : "card.favorite")}
            title={translate(bookmark.is_favorite ? "card.unfavorite" : "card.favorite")}
            onClick={() => onFavorite(bookmark)}
          >
            <Star size={16} aria-hidden="true" fill={bookmark.is_favorite ? "currentColor" : "none"} />
          </button>
        </header>
        <ReaderFrame

          url={bookmark.url}
          title={bookmark.title || bookmark.url}
          domain={bookmark.domain}
          bookmarkId={bookmark.id}
          offlineAt={offlineAt}
          saved={bookmark.created_at}
          attempt={attempt}
          live={live}
          compact
          onOpen={onOpen}
          onStatus={(state) => {
            if (state.kind === "loading" && box.current && failed) setMinHeight(box.current.getBoundingClientRect().height);
            setStatus(state);
          }}
          onReady={(ready) => {
            article.current = ready;
          }}
          onScroller={setScroller}
        />
      </div>
    </dialog>
  );
}
