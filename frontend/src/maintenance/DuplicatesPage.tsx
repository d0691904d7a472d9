// The Duplicates page: the groups of bookmarks that point to the same page, the bookmark to
// keep in each, and merging one group, all of them, or declaring a group "Not duplicates".

import { Star } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands, listen } from "../api/api";
import { errorReason, errorText, toCommandError } from "../api/errors";
import { ConfirmDialog } from "../dialogs/SmallDialogs";
import { formatNumber } from "../i18n/i18n";
import { PreviewPicture } from "../library/pictures";
import type { Bookmark } from "../library/types";
import type { Notice } from "../layout/notices";
import { collectionColour, type Collection } from "../shared/tree";
import { ctrlKeyText, mergeText, type MergeReply } from "../shared/view";
import { MeasuredRows } from "../ui/measuredRows";
import { Button, ColourDot } from "../ui/primitives";
import { PageHeading } from "../ui/toast";
import { mainOf, mergeAllCounts, mergeRequest, previewText, savedText, type DuplicateGroup } from "./duplicates";
import { Refetcher } from "./refetch";
import { Plain } from "./Plain";
import "./maintenance.css";

export const DUPLICATES_REFETCH_MS = 150;
// Up to this many groups are drawn whole; more are drawn as they come into sight, each card
// first taken to be about this high (its head and preview, and a row per bookmark).
const DRAWN_WHOLE = 60;
const GROUP_HEAD = 110;
const GROUP_ROW = 68;
const EVENTS = ["bookmark-changed", "bookmarks-changed", "library-invalidated", "duplicates-changed"];

type Group = DuplicateGroup<Bookmark & { created_at: string }>;

export interface PageDeps {
  collections: readonly Collection[];
  notify: (notice: Notice | null) => void;
  // The undo of a recorded command, as the notices offer it.
  undoing: (command: number | null | undefined) => (() => void) | undefined;
}

export function DuplicatesPage({ collections, notify, undoing }: PageDeps) {
  const { t } = useTranslation();
  const [groups, setGroups] = useState<Group[] | null>(null);
  const [choices, setChoices] = useState<Map<string, number>>(new Map());
  const [busy, setBusy] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  // The page's scroller, in state: with many groups only the cards in sight of it are drawn.
  const [scroller, setScroller] = useState<HTMLDivElement | null>(null);
  const notifyRef = useRef(notify);
  notifyRef.current = notify;
  const fetcher = useMemo(
    () =>
      new Refetcher<Group[]>(
        () => commands.getDuplicates() as Promise<Group[]>,
        (answer) => setGroups(Array.isArray(answer) ? answer : []),
        (failure) => {
          setGroups((kept) => kept ?? []);
          notifyRef.current({ text: errorText(failure), alert: true });
        },
      ),
    [],
  );
  useEffect(() => {
    void fetcher.now();
    const offs = EVENTS.map((event) => listen(event, () => fetcher.later(DUPLICATES_REFETCH_MS)));
    return () => {
      for (const off of offs) off();
      fetcher.stop();
    };
  }, [fetcher]);

  const collectionName = (id: number) => collections.find((c) => c.id === id)?.name;

  const merge = async (chosen: Group[], key: string) => {
    setBusy(key);
    try {
      const reply = (await commands.mergeDuplicates(chosen.map((group) => mergeRequest(group, choices)))) as MergeReply;
      const undo = undoing(reply.command);
      notify({ text: mergeText(reply), ...(undo ? { undo } : {}) });
    } catch (failure) {
      const error = toCommandError(failure);
      notify({ text: error.code === "not_found" ? t("duplicates.changed") : t("duplicates.failed", { reason: errorReason(failure) }), alert: true });
    } finally {
      setBusy(null);
      void fetcher.now();
    }
  };

  const dismiss = async (group: Group) => {
    const ids = group.bookmarks.map((b) => b.id);
    setBusy(group.key);
    try {
      await commands.dismissDuplicates(group.key, ids);
      setGroups((kept) => (kept ?? []).filter((g) => g.key !== group.key));
      notify({
        text: t("duplicates.hidden", { key: group.key }),
        undo: () => {
          notify(null);
          commands.undismissDuplicates(group.key, ids).then(
            () => void fetcher.now(),
            (failure: unknown) => notify({ text: errorText(failure), alert: true }),
          );
        },
      });
    } catch (failure) {
      notify({ text: errorText(failure), alert: true });
      void fetcher.now();
    } finally {
      setBusy(null);
    }
  };

  const counts = groups ? mergeAllCounts(groups) : null;
  return (
    <div className="nt-maint-page nt-duplicates" data-page="duplicates">
      <PageHeading title={t("duplicates.title")} count={groups ? formatNumber(groups.length) : undefined} announce />
      <div className="nt-maint-scroll" ref={setScroller}>
        {groups === null ? (
          <p className="nt-maint-loading" role="status">
            {t("duplicates.loading")}
          </p>
        ) : groups.length === 0 ? (
          <div className="nt-maint-empty">
            <strong>{t("duplicates.emptyTitle")}</strong>
            <span>{t("duplicates.emptyText")}</span>
          </div>
        ) : (
          <>
            <div className="nt-maint-note">
              <span>{t("duplicates.note")}</span>
              <Button small look="primary" disabled={busy !== null} onClick={() => setConfirming(true)}>
                {t("duplicates.mergeAll")}
              </Button>
            </div>
            <MeasuredRows
              className="nt-dup-groups"
              slotClassName="nt-dup-slot"
              count={groups.length}
              scroller={scroller}
              drawAllUpTo={DRAWN_WHOLE}
              estimate={(index) => GROUP_HEAD + groups[index]!.bookmarks.length * GROUP_ROW}
              keyOf={(index) => groups[index]!.key}
              row={(index) => {
                const group = groups[index]!;
                return (
                  <GroupCard
                    group={group}
                    main={mainOf(group, choices)}
                    busy={busy !== null}
                    merging={busy === group.key}
                    collections={collections}
                    preview={previewText(group, choices, collectionName)}
                    choose={(id) => setChoices((before) => new Map(before).set(group.key, id))}
                    merge={() => void merge([group], group.key)}
                    dismiss={() => void dismiss(group)}
                  />
                );
              }}
            />
          </>
        )}
      </div>
      {confirming && groups && counts ? (
        <ConfirmDialog
          title={t("duplicates.confirmTitle", { count: counts.count })}
          text={t("duplicates.confirmText", { from: counts.from, to: counts.to, trashed: counts.trashed, undo: ctrlKeyText("Z") })}
          confirmLabel={t("duplicates.confirm")}
          onClose={() => setConfirming(false)}
          onConfirm={async () => {
            setConfirming(false);
            await merge(groups, "*");
          }}
        />
      ) : null}
    </div>
  );
}

function GroupCard({
  group,
  main,
  busy,
  merging,
  collections,
  preview,
  choose,
  merge,
  dismiss,
}: {
  group: Group;
  main: number;
  busy: boolean;
  merging: boolean;
  collections: readonly Collection[];
  preview: string;
  choose: (id: number) => void;
  merge: () => void;
  dismiss: () => void;
}) {
  const { t } = useTranslation();
  const rows = useRef<(HTMLDivElement | null)[]>([]);
  const index = group.bookmarks.findIndex((b) => b.id === main);
  const move = (from: number, step: number) => {
    const count = group.bookmarks.length;
    const next = (from + step + count) % count;
    choose(group.bookmarks[next]!.id);
    rows.current[next]?.focus();
  };
  return (
    <section className="nt-dup-group" aria-label={group.key} data-group={group.key}>
      <header className="nt-dup-head">
        <Plain className="nt-dup-key" text={group.key} />
        <span className="nt-dup-count">{t("duplicates.bookmarks", { count: group.bookmarks.length })}</span>
        <span style={{ flex: 1 }} />
        <Button small look="ghost" disabled={busy} onClick={dismiss}>
          {t("duplicates.notDuplicates")}
        </Button>
        <Button small look="secondary" disabled={busy} onClick={merge}>
          {merging ? t("duplicates.merging") : t("duplicates.merge")}
        </Button>
      </header>
      <div role="radiogroup" aria-label={t("duplicates.mainOf", { key: group.key })} className="nt-dup-rows">
        {group.bookmarks.map((bookmark, at) => {
          const chosen = bookmark.id === main;
          const collection = bookmark.collection_id === null ? undefined : collections.find((c) => c.id === bookmark.collection_id);
          const note = (bookmark.notes ?? "").trim();
          return (
            <div
              key={bookmark.id}
              ref={(element) => {
                rows.current[at] = element;
              }}
              role="radio"
              aria-checked={chosen}
              aria-disabled={busy || undefined}
              tabIndex={chosen || (index < 0 && at === 0) ? 0 : -1}
              className={`nt-dup-row${chosen ? " nt-chosen" : ""}`}
              data-id={bookmark.id}
              onClick={() => !busy && choose(bookmark.id)}
              onKeyDown={(event) => {
                if (busy) return;
                if (event.key === "ArrowDown" || event.key === "ArrowRight") move(at, 1);
                else if (event.key === "ArrowUp" || event.key === "ArrowLeft") move(at, -1);
                else if (event.key === " " || event.key === "Enter") choose(bookmark.id);
                else return;
                event.preventDefault();
              }}
            >
              <span className="nt-dup-radio" aria-hidden />
              <span className="nt-dup-picture">
                <PreviewPicture bookmark={bookmark} small />
              </span>
              <span className="nt-dup-text">
                <Plain className="nt-dup-title" text={bookmark.title || bookmark.url} />
                <span className="nt-dup-line">
                  {chosen ? <span className="nt-badge">{t("duplicates.main")}</span> : null}
                  <Plain className="nt-dup-url" text={bookmark.url} />
                  {note ? (
                    <>
                      {" · "}
                      <Plain className="nt-dup-note" text={t("duplicates.note_label", { note })} />
                    </>
                  ) : null}
                </span>
                <span className="nt-dup-meta">
                  {(bookmark.tags ?? []).slice(0, 3).map((tag) => (
                    <Plain key={tag} className="nt-dup-tag" text={`#${tag}`} />
                  ))}
                  <span className="nt-dup-collection">
                    {collection ? (
                      <>
                        <ColourDot colour={collectionColour(collection)} /> <Plain text={collection.name} />
                      </>
                    ) : (
                      t("duplicates.noCollection")
                    )}
                  </span>
                  {bookmark.is_favorite ? (
                    <span className="nt-dup-star" title={t("card.isFavorite")}>
                      <Star size={12} aria-hidden />
                      <span className="nt-visually-hidden">{t("card.isFavorite")}</span>
                    </span>
                  ) : null}
                  <span className="nt-dup-saved">{savedText(bookmark.created_at)}</span>
                </span>
              </span>
            </div>
          );
        })}
      </div>
      <p className="nt-dup-preview">{preview}</p>
    </section>
  );
}
