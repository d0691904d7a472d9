// The list bundle in the window: the capsule at the bottom right that items are dropped on, and
// the panel above it that names, reviews, builds, copies and saves the list.

import { EyeOff, FileText, Key, Plus, Rss, StickyNote, Tag, Trash2, X } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { commands, desktopSet, listen, platform } from "../api/api";
import { errorText } from "../api/errors";
import { feedDisplayName, type Feed } from "../feeds/feedList";
import { FeedIcon } from "../feeds/FeedIcon";
import { formatNumber, shownLanguage, translate } from "../i18n/i18n";
import type { Notice } from "../layout/notices";
import type { Bookmark } from "../library/types";
import { ColourDot } from "../ui/primitives";
import { collectionColour } from "../shared/tree";
import { SiteIcon } from "../library/pictures";
import { writePref } from "../prefs";
import { entryKey, type BundleContents, type BundleStore, type Entry, type Section } from "../stores/bundle";
import { bundle as sharedBundle, bundleCount, prune, useBundle, type AddResult, addedText } from "./bundleState";
import { LIST_LIMIT, LIST_WARNING, listFileName, listId, listMarkdown, megabytes, secretLooking } from "./listText";
import "./bundle.css";

export const BUILD_DELAY_MS = 250;
const STATUS_MS = 8000;
const LANDING_STEP_MS = 40;
const LANDING_FLIGHT_MS = 260;

function reducedMotion(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

function hostOf(address: string | undefined): string {
  if (!address) return "";
  try {
    return new URL(address).hostname.replace(/^www\./, "");
  } catch {
    return address;
  }
}

export function entryName(entry: Entry): string {
  if (entry.kind === "feed") return feedDisplayName(entry.feed as unknown as Feed);
  const bookmark = entry.bookmark as unknown as Bookmark;
  return bookmark.title || hostOf(bookmark.url);
}

function entrySecret(entry: Entry): boolean {
  if (entry.kind === "bookmark") return secretLooking((entry.bookmark as unknown as Bookmark).url);
  const feed = entry.feed as unknown as Feed;
  return secretLooking(feed.url) || secretLooking(feed.site_url);
}

function EntryIcon({ entry, size = 14 }: { entry: Entry; size?: number }) {
  if (entry.kind === "feed") return <FeedIcon feed={entry.feed as unknown as Feed} size={size} />;
  return <SiteIcon bookmark={entry.bookmark as unknown as Bookmark} size={size} />;
}

// The landing: small cards fly from the drop point to the fan along a curve.
export function landingCards(added: number): number {
  return Math.min(5, Math.max(1, added));
}

export function landingPlays(added: number, reduced: boolean): number {
  if (reduced) return 500;
  return LANDING_FLIGHT_MS + LANDING_STEP_MS * (landingCards(added) - 1) + 500;
}

export function flightPoints(from: { x: number; y: number }, to: { x: number; y: number }, steps = 9) {
  const control = { x: (from.x + to.x) / 2, y: Math.min(from.y, to.y) - 60 };
  return Array.from({ length: steps }, (_, i) => {
    const p = i / (steps - 1);
    const x = (1 - p) ** 2 * from.x + 2 * (1 - p) * p * control.x + p ** 2 * to.x;
    const y = (1 - p) ** 2 * from.y + 2 * (1 - p) * p * control.y + p ** 2 * to.y;
    return { x, y, p };
  });
}

// The lean toward the pointer while a bookmark drag goes: at most 4 degrees, fading out by
// 120 pixels from the capsule.
export function capsuleLean(box: { left: number; top: number; right: number; bottom: number }, pointer: { x: number; y: number }): number {
  const dx = Math.max(box.left - pointer.x, 0, pointer.x - box.right);
  const dy = Math.max(box.top - pointer.y, 0, pointer.y - box.bottom);
  const nearness = Math.max(0, 1 - Math.hypot(dx, dy) / 120);
  const centre = (box.left + box.right) / 2;
  const lean = Math.min(1, Math.max(-1, (pointer.x - centre) / 120));
  return lean * 4 * nearness;
}

export interface BundleBarProps {
  // A bookmark drag with its pointer, or a section drag, is going.
  dragging: { x: number; y: number; over: boolean; text: string | null } | null;
  // Raised while the selection bar shows: the capsule sits higher.
  raised: boolean;
  // The current view that "Add" would take in, when there is one.
  addView: { label: string; count: number; run: () => Promise<AddResult | null> } | null;
  setNotice: (notice: Notice | null) => void;
  announce: (text: string) => void;
  // A landing to play: the number added and the drop point.
  landing: { added: number; x: number; y: number; nonce: number } | null;
  store?: BundleStore;
}

export function BundleBar({ dragging, raised, addView, setNotice, announce, landing, store = sharedBundle }: BundleBarProps) {
  const { t } = useTranslation();
  const contents = useBundle(store);
  const count = bundleCount(contents);
  const capsuleRef = useRef<HTMLButtonElement>(null);
  const fanRef = useRef<HTMLSpanElement>(null);
  const opener = useRef<HTMLElement | null>(null);
  const [playing, setPlaying] = useState(false);
  const [plus, setPlus] = useState<number | null>(null);
  const [rolled, setRolled] = useState<{ from: number; to: number } | null>(null);
  const lastCount = useRef(count);
  const bottom = raised ? 88 : 24;

  // A changed count rolls the old number out and the new one in.
  useEffect(() => {
    if (lastCount.current === count) return;
    const from = lastCount.current;
    lastCount.current = count;
    if (reducedMotion()) return;
    setRolled({ from, to: count });
    const timer = setTimeout(() => setRolled(null), 160);
    return () => clearTimeout(timer);
  }, [count]);

  // Pruning after deletions and when the library is replaced.
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const later = () => {
      clearTimeout(timer);
      timer = setTimeout(() => void prune(store), 200);
    };
    const one = listen<{ kind?: string }>("bookmark-changed", (change) => change?.kind === "deleted" && later());
    const many = listen<{ kind?: string }[]>("bookmarks-changed", (changes) => (changes ?? []).some((change) => change.kind === "deleted") && later());
    const whole = listen("library-invalidated", later);
    return () => {
      clearTimeout(timer);
      one();
      many();
      whole();
    };
  }, [store]);

  // ---- The landing ----
  useEffect(() => {
    if (!landing) return;
    const reduced = reducedMotion();
    const n = landingCards(landing.added);
    setPlaying(true);
    const timers: ReturnType<typeof setTimeout>[] = [];
    const cards: HTMLElement[] = [];
    const fan = fanRef.current?.getBoundingClientRect();
    if (!reduced && fan) {
      const to = { x: fan.left + fan.width / 2, y: fan.top + fan.height / 2 };
      const angles = [-8, 0, 8];
      for (let i = 0; i < n; i += 1) {
        const card = document.createElement("div");
        card.className = "nt-bundle-flyer";
        card.setAttribute("aria-hidden", "true");
        document.body.appendChild(card);
        cards.push(card);
        const angle = angles[i % 3]!;
        const frames = flightPoints({ x: landing.x, y: landing.y }, to).map(({ x, y, p }) => ({
          transform: `translate(${x - 14}px, ${y - 18}px) rotate(${angle * p}deg) scale(${1.25 - 0.25 * p})`,
          opacity: 1 - 0.4 * p,
        }));
        if (typeof card.animate === "function") card.animate(frames, { duration: LANDING_FLIGHT_MS, delay: i * LANDING_STEP_MS, easing: "ease-in", fill: "both" });
      }
      const arrived = LANDING_FLIGHT_MS + LANDING_STEP_MS * (n - 1);
      timers.push(
        setTimeout(() => {
          for (const card of cards) card.remove();
          fanRef.current?.animate?.([{ transform: "scale(0.82)" }, { transform: "scale(1)" }], { duration: 380, easing: "cubic-bezier(0.22, 1, 0.36, 1)" });
          capsuleRef.current?.classList.add("nt-bundle-sweep");
          setPlus(landing.added);
        }, arrived),
      );
    } else {
      capsuleRef.current?.classList.add("nt-bundle-glow");
      timers.push(setTimeout(() => capsuleRef.current?.classList.remove("nt-bundle-glow"), 300));
    }
    timers.push(
      setTimeout(() => {
        setPlaying(false);
        setPlus(null);
        capsuleRef.current?.classList.remove("nt-bundle-sweep");
      }, landingPlays(landing.added, reduced)),
    );
    return () => {
      for (const timer of timers) clearTimeout(timer);
      for (const card of cards) card.remove();
    };
  }, [landing?.nonce]); // eslint-disable-line react-hooks/exhaustive-deps

  // ---- The lean ----
  const [lean, setLean] = useState(0);
  useLayoutEffect(() => {
    const box = capsuleRef.current?.getBoundingClientRect();
    if (!dragging || !box || reducedMotion()) return setLean(0);
    setLean(capsuleLean(box, dragging));
  }, [dragging?.x, dragging?.y]); // eslint-disable-line react-hooks/exhaustive-deps

  const open = contents.open;
  const setOpen = useCallback(
    (next: boolean) => {
      if (next) opener.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
      store.setOpen(next);
      if (!next) {
        const back = opener.current && opener.current.isConnected ? opener.current : capsuleRef.current;
        requestAnimationFrame(() => back?.focus());
      }
    },
    [store],
  );
  // F6 moves between the library and the open panel.
  useEffect(() => {
    if (!open) return;
    let lastOutside: HTMLElement | null = null;
    const remember = (event: FocusEvent) => {
      const target = event.target instanceof HTMLElement ? event.target : null;
      if (target && !target.closest(".nt-bundle-panel, .nt-bundle-capsule-shell")) lastOutside = target;
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "F6" || event.ctrlKey || event.altKey || event.metaKey) return;
      const panel = document.querySelector<HTMLElement>(".nt-bundle-panel");
      if (!panel) return;
      event.preventDefault();
      if (panel.contains(document.activeElement)) {
        const back =
          (lastOutside?.isConnected ? lastOutside : null) ??
          document.querySelector<HTMLElement>(".nt-main [data-id], .nt-main [role=option]") ??
          [...document.querySelectorAll<HTMLElement>(".nt-main button, .nt-main input")].find((element) => !element.closest(".nt-bundle-panel, .nt-bundle-capsule-shell")) ??
          null;
        back?.focus();
      } else panel.querySelector<HTMLElement>(".nt-bundle-entry, input, textarea, button")?.focus();
    };
    window.addEventListener("focusin", remember);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("focusin", remember);
      window.removeEventListener("keydown", onKey);
    };
  }, [open]);
  const shown = (count > 0 && !contents.hidden) || dragging !== null || playing || open;
  const first = contents.sections.flatMap((section) => section.entries).slice(0, 3);
  const label = t("bundle.label", { count });
  return (
    <>
      {open ? <BundlePanel store={store} contents={contents} bottom={bottom + 48 + 12} addView={addView} setNotice={setNotice} announce={announce} onClose={() => setOpen(false)} /> : null}
      {shown ? (
        <div className="nt-bundle-capsule-shell" style={{ bottom, transform: lean ? `rotate(${lean}deg)` : undefined }}>
          <button
            ref={capsuleRef}
            type="button"
            className={`nt-bundle-capsule${dragging?.over ? " nt-over" : ""}`}
            data-drop="bundle"
            aria-label={label}
            aria-expanded={open}
            data-bundle-capsule=""
            onClick={() => setOpen(!open)}
          >
            <span ref={fanRef} className="nt-bundle-fan" aria-hidden>
              {first.length === 0 ? (
                <span className="nt-bundle-card" style={{ transform: "rotate(0deg)" }} />
              ) : (
                first.map((entry, i) => (
                  <span key={entryKey(entry)} className="nt-bundle-card" style={{ transform: `rotate(${[-8, 0, 8][i]}deg)` }}>
                    <EntryIcon entry={entry} size={14} />
                  </span>
                ))
              )}
            </span>
            <span className="nt-bundle-label">{dragging?.over && dragging.text ? dragging.text : t("bundle.name")}</span>
            <span className="nt-bundle-count" aria-hidden>
              {rolled ? (
                <>
                  <span className="nt-roll-out">{formatNumber(rolled.from)}</span>
                  <span className="nt-roll-in">{formatNumber(rolled.to)}</span>
                </>
              ) : (
                formatNumber(count)
              )}
            </span>
            {plus !== null ? <span className="nt-bundle-plus" aria-hidden>+{formatNumber(plus)}</span> : null}
          </button>
          {dragging === null ? (
            <button
              type="button"
              className="nt-bundle-hide"
              aria-label={t("bundle.hide")}
              title={t("bundle.hide")}
              onClick={() => {
                store.setHidden(true);
                store.setOpen(false);
              }}
            >
              <EyeOff size={12} aria-hidden />
            </button>
          ) : null}
        </div>
      ) : null}
    </>
  );
}

// ---- The panel -----------------------------------------------------------------------------

type Built = { state: "idle" } | { state: "ready"; text: string; size: number } | { state: "tooBig"; size: number | null } | { state: "failed"; text: string };

function sizeOf(text: string): number {
  return new TextEncoder().encode(text).length;
}

function SectionIcon({ section }: { section: Section & { colour?: string | null } }) {
  if (section.origin.kind === "collection") return <ColourDot colour={collectionColour({ id: section.origin.id, color: section.colour ?? null })} />;
  if (section.origin.kind === "tag") return <Tag size={14} aria-hidden />;
  if (section.origin.kind === "feeds") return <Rss size={14} aria-hidden />;
  return <FileText size={14} aria-hidden />;
}

function BundlePanel({
  store,
  contents,
  bottom,
  addView,
  setNotice,
  announce,
  onClose,
}: {
  store: BundleStore;
  contents: BundleContents;
  bottom: number;
  addView: BundleBarProps["addView"];
  setNotice: (notice: Notice | null) => void;
  announce: (text: string) => void;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const panel = useRef<HTMLDivElement>(null);
  const count = bundleCount(contents);
  const [details, setDetails] = useState(() => contents.description !== "" || contents.author !== "");
  const [built, setBuilt] = useState<Built>({ state: "idle" });
  const [status, setStatus] = useState<{ text: string; alert?: boolean; action?: ReactNode } | null>(null);
  const [busy, setBusy] = useState(false);
  const [openEntry, setOpenEntry] = useState<string | null>(null);
  const [unfolded, setUnfolded] = useState<Set<string>>(new Set());
  const [height, setHeight] = useState(600);
  // The worked-out title shows as the field's text; with nothing to work it out from, the field
  // is empty and "Untitled list" is its placeholder.
  const worked = store.title();
  const title = contents.titleEdited || worked !== t("bundle.untitled") ? worked : "";

  useLayoutEffect(() => {
    const measure = () => {
      const main = document.querySelector(".nt-main")?.getBoundingClientRect();
      const available = (main?.height ?? window.innerHeight) - 12 - bottom - 12;
      setHeight(Math.max(200, Math.min(600, available)));
    };
    measure();
    window.addEventListener("resize", measure);
    return () => window.removeEventListener("resize", measure);
  }, [bottom]);

  // Pruning when the panel opens.
  useEffect(() => {
    void prune(store);
  }, [store]);

  // ---- Building, 250 ms after the last change ----
  const model = useMemo(() => JSON.stringify(store.model()), [contents.sections, contents.title, contents.titleEdited, contents.description, contents.author]); // eslint-disable-line react-hooks/exhaustive-deps
  const build = useCallback(async (): Promise<Built> => {
    if (count === 0) return { state: "idle" };
    try {
      const answer = (await commands.buildBundleList(JSON.parse(model))) as { text: string; items: number; left: number; too_big: number | null };
      if (answer.left > 0) void prune(store);
      if (answer.too_big !== null && answer.too_big !== undefined) return { state: "tooBig", size: answer.too_big };
      return { state: "ready", text: answer.text, size: sizeOf(answer.text) };
    } catch (failure) {
      return { state: "failed", text: errorText(failure) };
    }
  }, [model, count, store]);
  useEffect(() => {
    if (count === 0) {
      setBuilt({ state: "idle" });
      return;
    }
    let current = true;
    const timer = setTimeout(() => void build().then((result) => current && setBuilt(result)), BUILD_DELAY_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [build, count]);

  useEffect(() => {
    if (!status) return;
    const timer = setTimeout(() => setStatus(null), STATUS_MS);
    return () => clearTimeout(timer);
  }, [status]);

  const locale = shownLanguage();
  let sizeLine: { text: string; tone: "ochre" | "alert" } | null = null;
  if (built.state === "tooBig") sizeLine = { text: built.size !== null && built.size > LIST_LIMIT ? t("bundle.tooBig", { size: megabytes(built.size, locale) }) : t("bundle.tooBigNoSize"), tone: "alert" };
  else if (built.state === "failed") sizeLine = { text: built.text, tone: "alert" };
  else if (built.state === "ready" && built.size > LIST_WARNING) sizeLine = { text: t("bundle.size", { size: megabytes(built.size, locale) }), tone: "ochre" };
  const blocked = count === 0 || built.state === "tooBig" || busy;

  const copy = async () => {
    setBusy(true);
    try {
      const result = await build();
      setBuilt(result);
      if (result.state !== "ready") return;
      const { markdown, count: links } = listMarkdown(result.text, t("bundle.feedWord"));
      if (!navigator.clipboard) throw new Error("no clipboard");
      await navigator.clipboard.writeText(markdown);
      setStatus({ text: t("bundle.copied", { count: links }) });
    } catch {
      setStatus({ text: t("notice.copyFailed"), alert: true });
    } finally {
      setBusy(false);
    }
  };

  const save = async () => {
    setBusy(true);
    try {
      const result = await build();
      setBuilt(result);
      if (result.state !== "ready") return;
      const shownTitle = store.title().trim() || t("bundle.untitled");
      const outcome = (await commands.saveList(result.text, listId(shownTitle), listFileName(shownTitle))) as { outcome: string; file_name?: string; folder?: string; problem?: string; detail?: string };
      if (outcome.outcome === "cancelled") return;
      if (outcome.outcome === "saved") {
        setStatus({
          text: t("bundle.saved", { name: outcome.file_name ?? "" }),
          action: (
            <>
              {platform.capabilities.file_manager && desktopSet ? (
                <button type="button" className="nt-btn-link" onClick={() => void desktopSet!.revealExport().catch((failure: unknown) => setStatus({ text: errorText(failure), alert: true }))}>
                  {t("export.show")}
                </button>
              ) : null}
              <button type="button" className="nt-btn-link" onClick={clear}>
                {t("bundle.clear")}
              </button>
            </>
          ),
        });
        return;
      }
      const key = { disk_full: "export.diskFull", no_permission: "export.noPermission", in_use: "export.inUse" }[outcome.problem ?? ""] ?? "export.other";
      setStatus({ text: t(key, { name: outcome.file_name ?? "", folder: outcome.folder ?? "", detail: outcome.detail ?? "" }), alert: true });
    } catch (failure) {
      setStatus({ text: errorText(failure), alert: true });
    } finally {
      setBusy(false);
    }
  };

  function clear() {
    const snapshot = store.clear();
    setStatus(null);
    setNotice({ text: translate("bundle.cleared"), undo: () => store.restore(snapshot) });
  }

  // Escape closes; F6 goes back to the library.
  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      onClose();
    }
  };
  useEffect(() => {
    panel.current?.querySelector<HTMLElement>(".nt-bundle-entry, input, button")?.focus();
  }, []);

  const removeEntry = (key: string) => {
    const list = [...(panel.current?.querySelectorAll<HTMLElement>(".nt-bundle-entry") ?? [])];
    const at = list.findIndex((element) => element.dataset.entry === key);
    store.removeEntry(key);
    requestAnimationFrame(() => {
      const now = [...(panel.current?.querySelectorAll<HTMLElement>(".nt-bundle-entry") ?? [])];
      (now[Math.min(at, now.length - 1)] ?? panel.current?.querySelector<HTMLElement>("button"))?.focus();
    });
  };

  const onlyLinks = contents.sections.length === 1 && contents.sections[0]!.origin.kind === "links";
  const meta = count === 0 ? t("bundle.metaEmpty") : t("bundle.meta", { count });
  return (
    <div ref={panel} role="dialog" aria-modal="false" aria-label={title || t("bundle.untitled")} className="nt-bundle-panel" data-bundle-panel="" style={{ bottom, maxHeight: height }} onKeyDown={onKeyDown}>
      <div className="nt-bundle-head">
        <input
          className="nt-bundle-title"
          aria-label={t("bundle.titleLabel")}
          value={title}
          maxLength={120}
          placeholder={t("bundle.untitled")}
          dir="auto"
          onChange={(event) => store.setTitle(event.target.value)}
        />
        {count > 0 ? (
          <button type="button" className="nt-btn nt-btn-ghost nt-btn-small" onClick={clear}>
            {t("bundle.clear")}
          </button>
        ) : null}
        <button type="button" className="nt-iconbtn" aria-label={t("bundle.close")} title={t("bundle.close")} onClick={onClose}>
          <X size={14} aria-hidden />
        </button>
      </div>
      <div className="nt-bundle-meta">
        {meta}
        {contents.left > 0 ? <span className="nt-ochre"> · {t("bundle.left", { count: contents.left })}</span> : null}
      </div>
      {details ? (
        <div className="nt-bundle-details">
          <textarea rows={2} maxLength={2000} aria-label={t("bundle.description")} placeholder={t("bundle.description")} value={contents.description} dir="auto" onChange={(event) => store.setDescription(event.target.value)} />
          <input
            maxLength={120}
            aria-label={t("bundle.author")}
            placeholder={t("bundle.author")}
            value={contents.author}
            dir="auto"
            onChange={(event) => {
              store.setAuthor(event.target.value);
              writePref("share.authorName", event.target.value);
            }}
          />
        </div>
      ) : (
        <button type="button" className="nt-btn-link nt-bundle-more" onClick={() => setDetails(true)}>
          {t("bundle.addDetails")}
        </button>
      )}
      {addView ? (
        <button
          type="button"
          className="nt-btn nt-btn-secondary nt-btn-small nt-bundle-addview"
          onClick={async () => {
            const result = await addView.run().catch((failure: unknown) => {
              setStatus({ text: errorText(failure), alert: true });
              return null;
            });
            if (result) announce(addedText(result, bundleCount(store.get())));
          }}
        >
          <Plus size={14} aria-hidden /> {t("bundle.addView", { name: addView.label, count: addView.count })}
        </button>
      ) : null}
      <div className="nt-bundle-list pane-scroll">
        {count === 0 ? (
          <div className="nt-bundle-empty">
            <strong>{t("bundle.emptyTitle")}</strong>
            <span>{t("bundle.emptyHint")}</span>
          </div>
        ) : (
          contents.sections.map((section) => {
            const many = section.entries.length > 8 && !unfolded.has(section.key);
            const entries = many ? section.entries.slice(0, 5) : section.entries;
            const flashing = contents.flash?.key === section.key;
            return (
              <section key={flashing ? `${section.key}:${contents.flash?.nonce}` : section.key} className={`nt-bundle-section${flashing ? " nt-flash" : ""}`} data-section={section.key}>
                {onlyLinks ? null : (
                  <div className="nt-bundle-section-head">
                    <SectionIcon section={section} />
                    <span className="nt-bundle-section-name" dir="auto">
                      {section.origin.kind === "links" ? t("bundle.links") : section.origin.kind === "feeds" ? t("bundle.feeds") : section.name}
                    </span>
                    <span className="nt-count">{formatNumber(section.entries.length)}</span>
                    <button type="button" className="nt-iconbtn" aria-label={t("bundle.removeSection", { name: section.name })} onClick={() => store.removeSection(section.key)}>
                      <Trash2 size={12} aria-hidden />
                    </button>
                  </div>
                )}
                {entries.map((entry) => {
                  const key = entryKey(entry);
                  const name = entryName(entry);
                  const bookmark = entry.kind === "bookmark" ? (entry.bookmark as unknown as Bookmark) : null;
                  const note = bookmark?.notes ? bookmark.notes.trim() : "";
                  const secret = entrySecret(entry);
                  const opened = openEntry === key;
                  return (
                    <div key={key} className="nt-bundle-entry-wrap">
                      <div className="nt-bundle-entry-line">
                        <button
                          type="button"
                          className="nt-bundle-entry"
                          data-entry={key}
                          aria-expanded={opened}
                          onClick={() => setOpenEntry(opened ? null : key)}
                          onKeyDown={(event) => {
                            if (event.key === "Delete" || (event.key === "Backspace" && /Mac/.test(navigator.platform))) {
                              event.preventDefault();
                              removeEntry(key);
                            }
                          }}
                        >
                          <EntryIcon entry={entry} />
                          <span className="nt-bundle-entry-name" dir="auto">
                            {name}
                          </span>
                          {note ? <StickyNote size={12} aria-label={t("bundle.hasNote")} role="img" /> : null}
                          {secret ? <Key size={12} className="nt-ochre" aria-label={t("bundle.mayHoldKey")} role="img" /> : null}
                        </button>
                        <button type="button" className="nt-iconbtn nt-bundle-remove" aria-label={t("bundle.removeItem", { name })} onClick={() => removeEntry(key)}>
                          <X size={12} aria-hidden />
                        </button>
                      </div>
                      {opened ? (
                        <div className="nt-bundle-entry-more">
                          <p dir="auto">{entry.kind === "bookmark" && entry.useNote && note ? note : (bookmark?.description ?? "")}</p>
                          {bookmark?.tags && bookmark.tags.length > 0 ? <p className="nt-bundle-tags">{bookmark.tags.map((tag) => `#${tag}`).join(" ")}</p> : null}
                          {note && entry.kind === "bookmark" ? (
                            <button type="button" className="nt-btn-link" onClick={() => store.setUseNote(key, !entry.useNote)}>
                              {entry.useNote ? t("bundle.removeNote") : t("bundle.addNote")}
                            </button>
                          ) : null}
                          {secret ? (
                            <p className="nt-ochre">
                              {t("bundle.mayHoldKey")}{" "}
                              <button type="button" className="nt-btn-link" onClick={() => removeEntry(key)}>
                                {t("bundle.remove")}
                              </button>
                            </p>
                          ) : null}
                        </div>
                      ) : null}
                    </div>
                  );
                })}
                {many ? (
                  <button type="button" className="nt-btn-link nt-bundle-showmore" onClick={() => setUnfolded((before) => new Set([...before, section.key]))}>
                    {t("bundle.showMore", { count: section.entries.length - 5 })}
                  </button>
                ) : null}
              </section>
            );
          })
        )}
      </div>
      {sizeLine ? (
        <div className={`nt-bundle-size${sizeLine.tone === "ochre" ? " nt-ochre" : " nt-alert"}`} role={sizeLine.tone === "alert" ? "alert" : undefined} data-size-line="">
          {sizeLine.text}
        </div>
      ) : null}
      {status ? (
        <div className={`nt-bundle-status${status.alert ? " nt-alert" : ""}`} role={status.alert ? "alert" : "status"}>
          {status.text} {status.action}
        </div>
      ) : null}
      <div className="nt-bundle-foot">
        <button type="button" className="nt-btn nt-btn-secondary" disabled={blocked} onClick={() => void copy()}>
          {t("bundle.copy")}
        </button>
        <button type="button" className="nt-btn nt-btn-primary" disabled={blocked} onClick={() => void save()}>
          {t("bundle.save")}
        </button>
      </div>
    </div>
  );
}
