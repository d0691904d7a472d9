// Inbox triage: the waiting bookmarks one at a time, decided with one key each (keep, trash,
// file, star, tag, edit), every decision with its undo.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { ArrowLeft, ArrowRight, Check, Star, Trash2 } from "lucide-react";
import { TagInput } from "../add/TagsField";
import { commands, listen } from "../api/api";
import { errorReason, errorText, toCommandError } from "../api/errors";
import { translate } from "../i18n/i18n";
import { PreviewPicture, SiteIcon } from "../library/pictures";
import type { Bookmark, BookmarkPage } from "../library/types";
import type { Notice } from "../layout/notices";
import type { EditorChanges } from "../editor/EditorPanel";
import { buildTree, collectionColour, flattenTree, pathPrefix, type Collection } from "../shared/tree";
import { clipTitle, undoText, type UndoReply } from "../shared/view";
import { Button, ColourDot, KeyCap } from "../ui/primitives";
import { applyChange, chipOrder, emptyQueue, endFigures, isWaiting, nextWaiting, provenance, settle, stepTitle, type ChangeEvent, type Queue, type Step, type StepKind } from "./queue";

export interface TriageEdit {
  save: (changes: EditorChanges) => Promise<void>;
  trash: () => void;
}

interface Suggestion {
  collection_id: number;
  count: number;
  filed: number;
}

type Decision = { kind: "keep" } | { kind: "trash" } | { kind: "move"; collectionId: number } | { kind: "digit"; n: number } | { kind: "favorite" } | { kind: "tag"; tag: string };

const SHORT_REASONS = new Set(["database_busy", "disk_full", "read_only"]);

// How long a decided card stays on screen while it leaves.
export const LEAVE_MS = 400;
type LeaveWay = "trash" | "file" | "keep";

// The way a decided card leaves: to Trash, into a collection other than its own, else kept.
export function leaveWay(kind: StepKind, before: Bookmark, after: Bookmark): LeaveWay {
  if (kind === "trash" || after.deleted_at) return "trash";
  if ((after.collection_id ?? null) !== null && (after.collection_id ?? null) !== (before.collection_id ?? null)) return "file";
  return "keep";
}

function failureReason(failure: unknown): string {
  const error = toCommandError(failure);
  return SHORT_REASONS.has(error.code) ? errorReason(failure) : errorText(failure);
}

export function TriageView({
  collections,
  blocked,
  notify,
  openUrl,
  edit,
  finish,
  toLibrary,
}: {
  collections: readonly Collection[];
  blocked: boolean;
  notify: (notice: Notice | null) => void;
  openUrl: (url: string) => void;
  // Opens the editor on the bookmark; its save and its trash are the triage's own.
  edit: (bookmark: Bookmark, flow: TriageEdit) => void;
  finish: () => void;
  toLibrary: () => void;
}) {
  const { t } = useTranslation();
  const [queue, setQueueState] = useState<Queue>(emptyQueue);
  // The queue as the decisions see it: changed synchronously, in the order things happen, so a
  // decision or an undo queued right behind another reads what that one left, not the last
  // drawn state.
  const live = useRef(queue);
  const setQueue = useCallback((change: (before: Queue) => Queue) => {
    live.current = change(live.current);
    setQueueState(live.current);
  }, []);
  const [loaded, setLoaded] = useState(false);
  const [suggestion, setSuggestion] = useState<{ id: number; collectionId: number | null; why: Suggestion | null } | null>(null);
  const [tagging, setTagging] = useState(false);
  const [starter, setStarter] = useState<ReadonlySet<number>>(new Set());
  const [leaving, setLeaving] = useState<{ bookmark: Bookmark; way: LeaveWay; serial: number } | null>(null);
  const leaveTimer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(leaveTimer.current), []);
  const chain = useRef<Promise<void>>(Promise.resolve());
  const chainGeneration = useRef(0);
  const flat = useMemo(() => flattenTree(buildTree(collections)), [collections]);
  const nodes = useMemo(() => buildTree(collections), [collections]);

  // ---- Loading, and live changes ----------------------------------------------------------------
  const load = useCallback(async () => {
    setLoaded(false);
    try {
      const ids: number[] = [];
      const items = new Map<number, Bookmark>();
      let after: unknown = undefined;
      for (;;) {
        const page = (await commands.getBookmarks({ inbox: true }, { limit: 1000, ...(after ? { after } : {}) })) as BookmarkPage;
        for (const bookmark of page.items) {
          if (!items.has(bookmark.id)) ids.push(bookmark.id);
          items.set(bookmark.id, bookmark);
        }
        if (!page.next) break;
        after = page.next;
      }
      setQueue((before) => {
        const merged: Queue = { ...before, ids, items };
        return { ...merged, position: nextWaiting(merged, 0) };
      });
      setLoaded(true);
    } catch (failure) {
      notify({ text: errorText(failure), alert: true, retry: () => void load() });
    }
  }, [notify, setQueue]);
  useEffect(() => {
    void load();
    (commands.getStarterLinks() as Promise<number[] | { ids?: number[] } | null>).then(
      (answer) => setStarter(new Set(Array.isArray(answer) ? answer : (answer?.ids ?? []))),
      () => undefined,
    );
  }, [load]);
  useEffect(() => listen<ChangeEvent | ChangeEvent[]>("bookmark-changed", (payload) => setQueue((before) => (Array.isArray(payload) ? payload : [payload]).reduce(applyChange, before))), [setQueue]);

  const current = queue.position < queue.ids.length ? queue.items.get(queue.ids[queue.position]!) : undefined;
  const ended = loaded && !current;

  // The suggestion is asked again for every bookmark that comes up.
  useEffect(() => {
    if (!current) return;
    const id = current.id;
    setSuggestion(null);
    (commands.suggestCollection(id) as Promise<Suggestion | null>).then(
      (answer) => setSuggestion({ id, collectionId: answer?.collection_id ?? null, why: answer ?? null }),
      () => setSuggestion({ id, collectionId: null, why: null }),
    );
  }, [current?.id]); // eslint-disable-line react-hooks/exhaustive-deps
  const chips = suggestion && current && suggestion.id === current.id ? chipOrder(flat, suggestion.collectionId) : null;

  // ---- Decisions ---------------------------------------------------------------------------------
  // The bookmark being decided stays current while its call is out; a failed call lets go, and
  // the position moves on if its change said it was decided after all.
  const holdWhileDeciding = (id: number) => setQueue((before) => ({ ...before, deciding: id }));
  const releaseHold = () => setQueue((before) => settle({ ...before, deciding: null }));

  const record = (bookmark: Bookmark, kind: StepKind, reply: { bookmark?: Bookmark; command?: number | null } | null, advances: boolean) => {
    const updated = reply?.bookmark ?? bookmark;
    const step: Step = { id: bookmark.id, title: stepTitle(bookmark), kind, collectionId: updated.collection_id ?? null, command: reply?.command ?? null, advanced: advances };
    if (advances) {
      window.clearTimeout(leaveTimer.current);
      setLeaving((before) => ({ bookmark, way: leaveWay(kind, bookmark, updated), serial: (before?.serial ?? 0) + 1 }));
      leaveTimer.current = window.setTimeout(() => setLeaving(null), LEAVE_MS);
    }
    setQueue((before) => {
      const items = new Map(before.items);
      items.set(bookmark.id, updated);
      const index = before.ids.indexOf(bookmark.id);
      const next = { ...before, items, steps: [...before.steps, step], pinned: advances ? null : bookmark.id, deciding: null };
      return advances ? { ...next, position: nextWaiting(next, index + 1) } : next;
    });
    return step;
  };

  const stepToast = (step: Step, tag?: string) => {
    const collection = collections.find((c) => c.id === step.collectionId);
    const what =
      step.kind === "keep"
        ? t("triage.toastKept")
        : step.kind === "trash"
          ? t("triage.toastTrashed")
          : step.kind === "move"
            ? t("triage.toastFiled", { name: clipTitle(collection?.name ?? "") })
            : step.kind === "edit"
              ? t("triage.toastSaved")
              : step.kind === "favorite"
                ? live.current.items.get(step.id)?.is_favorite
                  ? t("triage.toastFavorite")
                  : t("triage.toastUnfavorite")
                : t("triage.toastTagged");
    if (step.kind === "tag" && tag) return notify({ text: t("triage.tagAdded", { tag }) });
    notify({ text: `${t("triage.toastWhat", { what })} ${clipTitle(step.title)}${step.kind === "trash" ? ` · ${t("triage.trashNote")}` : ""}`, undo: () => void undo() });
  };

  const runDecision = async (decision: Decision, generation: number) => {
    if (generation !== chainGeneration.current) return;
    const state = live.current;
    const bookmark = state.position < state.ids.length ? state.items.get(state.ids[state.position]!) : undefined;
    if (!bookmark || bookmark.deleted_at || (!isWaiting(bookmark) && bookmark.id !== state.pinned)) return;
    let kind: StepKind;
    let call: () => Promise<unknown>;
    let failedKey: string;
    let failedName = "";
    let advances = true;
    switch (decision.kind) {
      case "keep":
        kind = "keep";
        call = () => commands.updateBookmark(bookmark.id, {});
        failedKey = "triage.failedKeep";
        break;
      case "trash":
        kind = "trash";
        call = () => commands.trashBookmark(bookmark.id);
        failedKey = "triage.failedTrash";
        break;
      case "digit":
      case "move": {
        let target: number | undefined;
        if (decision.kind === "digit") {
          const asked = (await commands.suggestCollection(bookmark.id).catch(() => null)) as Suggestion | null;
          target = chipOrder(flat, asked?.collection_id ?? null)[decision.n - 1]?.id;
          if (target === undefined) return;
        } else target = decision.collectionId;
        const chosen = target;
        kind = "move";
        failedName = collections.find((c) => c.id === chosen)?.name ?? "";
        call = () => commands.updateBookmark(bookmark.id, { collection: chosen });
        failedKey = "triage.failedMove";
        break;
      }
      case "favorite":
        kind = "favorite";
        advances = false;
        call = () => commands.updateBookmark(bookmark.id, { is_favorite: !bookmark.is_favorite });
        failedKey = "triage.failedSave";
        break;
      case "tag":
        kind = "tag";
        advances = false;
        call = () => commands.updateBookmark(bookmark.id, { tags: [...bookmark.tags.filter((tag) => tag !== decision.tag), decision.tag] });
        failedKey = "triage.failedSave";
        break;
    }
    holdWhileDeciding(bookmark.id);
    try {
      const reply = (await call()) as { bookmark?: Bookmark; command?: number | null } | null;
      const step = record(bookmark, kind, reply && typeof reply === "object" ? reply : null, advances);
      if (advances) notify(null);
      stepToast(step, decision.kind === "tag" ? decision.tag : undefined);
    } catch (failure) {
      releaseHold();
      // Decisions queued behind a failed one are dropped.
      chainGeneration.current += 1;
      notify({ text: t(failedKey, { reason: failureReason(failure), name: clipTitle(failedName) }), alert: true, retry: () => decide(decision) });
    }
  };

  const decide = (decision: Decision) => {
    const generation = chainGeneration.current;
    chain.current = chain.current.then(() => runDecision(decision, generation));
  };

  // The undo takes its turn in the chain too: a key pressed while it is on its way acts on the
  // bookmark it brings back, and no decision is recorded between its reading the last step and
  // taking that step off.
  const undo = () => {
    const run = chain.current.then(takeBack);
    chain.current = run.catch(() => undefined);
    return run;
  };

  const takeBack = async () => {
    const steps = live.current.steps;
    const last = steps[steps.length - 1];
    if (!last) return notify({ text: t("undo.nothing") });
    const goBack = (bookmark?: Bookmark) =>
      setQueue((before) => {
        const items = new Map(before.items);
        const held = items.get(last.id);
        // Back in the queue: waiting again, whether or not the reply carried the record.
        if (bookmark) items.set(bookmark.id, bookmark);
        else if (held && last.advanced) items.set(last.id, { ...held, triaged_at: null, deleted_at: null });
        const steps = before.steps.slice(0, -1);
        const index = before.ids.indexOf(last.id);
        return { ...before, items, steps, pinned: last.id, position: last.advanced && index >= 0 ? index : before.position };
      });
    const backText = () => t("triage.backInQueue", { title: clipTitle(last.title) });
    if (last.command === null) {
      goBack();
      if (last.advanced) notify({ text: backText(), long: true });
      return;
    }
    try {
      const reply = (await commands.undo(last.command)) as UndoReply & { bookmarks?: Bookmark[] };
      if (reply.outcome !== "undone") {
        setQueue((before) => ({ ...before, steps: before.steps.slice(0, -1) }));
        const text = undoText({ ...reply, title: reply.title ?? last.title, count: reply.count ?? 1 });
        return notify({ text: text.text, alert: text.alert });
      }
      goBack(reply.bookmarks?.find((bookmark) => bookmark.id === last.id));
      if (last.advanced) notify({ text: backText(), long: true });
      else notify({ text: undoText({ ...reply, title: reply.title ?? last.title, count: reply.count ?? 1 }).text });
    } catch (failure) {
      notify({ text: errorText(failure), alert: true });
    }
  };

  // ---- Keys ----------------------------------------------------------------------------------
  const keys = useRef({ blocked, loaded, ended, current, tagging });
  keys.current = { blocked, loaded, ended, current, tagging };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.isComposing || event.keyCode === 229) return;
      const state = keys.current;
      if (state.blocked || !state.loaded || state.tagging) return;
      if (document.querySelector("dialog[open], [role=menu]")) return;
      const target = event.target as HTMLElement | null;
      if (target?.closest("input, textarea, select, [contenteditable=true]")) return;
      if ((event.key === "Enter" || event.key === " ") && target?.closest("button, a")) return;
      const ctrl = event.ctrlKey || event.metaKey;
      const key = event.key.toLowerCase();
      if (key === "z" && !event.altKey) {
        event.preventDefault();
        void undo();
        return;
      }
      if (ctrl || event.altKey) return;
      if (event.key === "Escape") {
        event.preventDefault();
        finish();
        return;
      }
      if (state.ended) {
        if (event.key === "Enter") {
          event.preventDefault();
          toLibrary();
        }
        return;
      }
      const digit = /^(?:Digit|Numpad)([1-9])$/.exec(event.code)?.[1] ?? (/^[1-9]$/.test(event.key) ? event.key : undefined);
      let decision: Decision | null = null;
      if (event.key === "ArrowRight" || event.key === "Enter") decision = { kind: "keep" };
      else if (event.key === "ArrowLeft") decision = { kind: "trash" };
      else if (digit) decision = { kind: "digit", n: Number(digit) };
      else if (key === "f") decision = { kind: "favorite" };
      else if (key === "t") {
        event.preventDefault();
        setTagging(true);
        return;
      } else if (key === "e" && state.current) {
        event.preventDefault();
        const bookmark = state.current;
        edit(bookmark, {
          // A failed save rejects, so that the editor keeps the values and says why.
          save: (changes) => {
            const saving = chain.current.then(async () => {
              holdWhileDeciding(bookmark.id);
              try {
                const reply = (await commands.updateBookmark(bookmark.id, { title: changes.title, notes: changes.notes, tags: changes.tags, collection: changes.collection_id })) as {
                  bookmark?: Bookmark;
                  command?: number | null;
                } | null;
                const step = record(bookmark, "edit", reply && typeof reply === "object" ? reply : null, true);
                notify(null);
                stepToast(step);
              } catch (failure) {
                releaseHold();
                throw failure;
              }
            });
            chain.current = saving.catch(() => undefined);
            return saving;
          },
          trash: () => decide({ kind: "trash" }),
        });
        return;
      } else if (event.key === " " && state.current) {
        event.preventDefault();
        openUrl(state.current.url);
        return;
      }
      if (!decision) return;
      event.preventDefault();
      decide(decision);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  // ---- Drawing ---------------------------------------------------------------------------------
  if (!loaded) return <div className="nt-triage" aria-busy="true" />;
  const total = queue.ids.length;
  const shownCurrent = Math.min(queue.position + 1, total);
  const header = (
    <div className="nt-triage-head" data-drop-header="">
      <h1>{t("triage.title")}</h1>
      <span className="nt-triage-count">{t("triage.progress", { current: shownCurrent, total })}</span>
      {queue.fresh > 0 ? <span className="nt-triage-fresh">{t("triage.fresh", { count: queue.fresh })}</span> : null}
      {total <= 12 ? (
        <span className="nt-triage-marks" aria-hidden>
          {queue.ids.map((id, index) => (
            <span key={id} data-done={index < queue.position || undefined} data-current={index === queue.position || undefined} />
          ))}
        </span>
      ) : (
        <span className="nt-triage-bar" aria-hidden>
          <span style={{ width: `${(queue.position / Math.max(1, total)) * 100}%` }} />
        </span>
      )}
      <Button look="ghost" onClick={finish}>
        {t("triage.finish")} <KeyCap>Esc</KeyCap>
      </Button>
    </div>
  );

  if (ended || !current) {
    const figures = endFigures(queue.steps);
    return (
      <div className="nt-triage">
        {header}
        <div className="nt-triage-end">
          <h2>{t("triage.done")}</h2>
          <p>{figures.decided > 0 ? t("triage.decided", { count: figures.decided }) : t("triage.nothingDecided")}</p>
          <p className="nt-triage-figures">
            <span>
              <strong>{figures.kept}</strong> {t("triage.statKept")}
            </span>
            <span>
              <strong>{figures.filed}</strong> {t("triage.statFiled")}
            </span>
            <span>
              <strong>{figures.trashed}</strong> {t("triage.statTrashed")}
            </span>
          </p>
          <div className="nt-triage-end-buttons">
            <Button look="primary" onClick={toLibrary}>
              {t("triage.toLibrary")} <KeyCap>Enter</KeyCap>
            </Button>
            {queue.steps.length > 0 ? (
              <Button look="secondary" onClick={() => void undo()}>
                {t("triage.undoLast")} <KeyCap>Z</KeyCap>
              </Button>
            ) : null}
          </div>
          <p className="nt-triage-note">{t("triage.doneHint")}</p>
        </div>
      </div>
    );
  }

  const behind = queue.ids.slice(queue.position + 1).filter((id) => isWaiting(queue.items.get(id))).length;
  return (
    <div className="nt-triage">
      {header}
      <div className="nt-triage-stage">
        <div className="nt-triage-stack" data-behind={Math.min(2, behind)}>
          {leaving && leaving.bookmark.id !== current.id ? (
            <article className="nt-triage-card nt-triage-leaving" data-leave={leaving.way} key={`leaving-${leaving.serial}`} aria-hidden="true">
              <div className="nt-triage-picture">
                <PreviewPicture bookmark={leaving.bookmark} />
              </div>
              <div className="nt-triage-meta">
                <SiteIcon bookmark={leaving.bookmark} />
                <span>{leaving.bookmark.domain}</span>
              </div>
              <h2 className="nt-triage-title">{leaving.bookmark.title || leaving.bookmark.url}</h2>
            </article>
          ) : null}
          <article className="nt-triage-card" key={current.id}>
            {/* The button lies over the picture rather than around it: the cover's own words (the
                site's name) are part of the picture, and the button is named by the title. */}
            <div className="nt-triage-picture">
              <PreviewPicture bookmark={current} />
              <button type="button" className="nt-triage-picture-open" onClick={() => openUrl(current.url)} aria-label={current.title || current.url} />
            </div>
            <div className="nt-triage-meta">
              <SiteIcon bookmark={current} />
              <span>{current.domain}</span>
              <span aria-hidden>·</span>
              <span>{provenance(current, starter, translate)}</span>
            </div>
            <h2 className="nt-triage-title">{current.title || current.url}</h2>
            {current.description ? <p className="nt-triage-description">{current.description}</p> : null}
          </article>
        </div>
        <div className="nt-triage-controls">
          <div className="nt-triage-split">
            <button type="button" className="nt-triage-trash" onClick={() => decide({ kind: "trash" })}>
              <ArrowLeft size={16} aria-hidden />
              <Trash2 size={16} aria-hidden />
              <span>{t("triage.trash")}</span>
            </button>
            <button type="button" className="nt-triage-keep" onClick={() => decide({ kind: "keep" })}>
              <Check size={16} aria-hidden />
              <span>{t("triage.keep")}</span>
              <ArrowRight size={16} aria-hidden />
            </button>
          </div>
          <button
            type="button"
            className="nt-triage-star"
            aria-pressed={current.is_favorite}
            aria-label={current.is_favorite ? t("card.unfavorite") : t("card.favorite")}
            title={current.is_favorite ? t("card.unfavorite") : t("card.favorite")}
            onClick={() => decide({ kind: "favorite" })}
          >
            <Star size={18} aria-hidden fill={current.is_favorite ? "currentColor" : "none"} />
          </button>
        </div>
        {chips ? (
          <div className="nt-triage-chips">
            <span className="nt-triage-chips-hint">{t("triage.fileHint")}</span>
            {chips.map((collection, index) => {
              const suggested = suggestion?.collectionId === collection.id && suggestion.why;
              return (
                <button
                  key={collection.id}
                  type="button"
                  className="nt-triage-chip"
                  aria-pressed={current.collection_id === collection.id}
                  title={suggested ? t("triage.suggestedWhy", { domain: current.domain, name: collection.name, count: suggestion.why!.count, filed: suggestion.why!.filed }) : undefined}
                  onClick={() => decide({ kind: "move", collectionId: collection.id })}
                >
                  <KeyCap>{index + 1}</KeyCap>
                  <ColourDot colour={collectionColour(collection)} />
                  <span className="nt-triage-chip-prefix">{pathPrefix(nodes, collection.id)}</span>
                  <span>{collection.name}</span>
                  {suggested ? <span className="nt-triage-suggested">{t("triage.suggested")}</span> : null}
                </button>
              );
            })}
            {tagging ? (
              <TagInput
                label={t("triage.tagLabel")}
                placeholder={t("triage.tagPlaceholder")}
                onAdd={(tag) => {
                  setTagging(false);
                  decide({ kind: "tag", tag });
                }}
                onClose={() => setTagging(false)}
              />
            ) : (
              <button type="button" className="nt-triage-chip" onClick={() => setTagging(true)}>
                <KeyCap>T</KeyCap> {t("triage.tag")}
              </button>
            )}
            {current.tags.map((tag) => (
              <span key={tag} className="nt-triage-tag">
                #{tag}
              </span>
            ))}
          </div>
        ) : null}
        <div className="nt-triage-keys">
          <span>
            <KeyCap>Z</KeyCap> {t("triage.keyUndo")}
          </span>
          <span>
            <KeyCap>Space</KeyCap> {t("triage.keyOpen")}
          </span>
          <span>
            <KeyCap>E</KeyCap> {t("triage.keyEdit")}
          </span>
          <span>
            <KeyCap>F</KeyCap> {t("triage.keyFavorite")}
          </span>
        </div>
      </div>
    </div>
  );
}
