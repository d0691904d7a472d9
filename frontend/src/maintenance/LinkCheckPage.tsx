// The Link check page: starts and follows the native link checker and shows the bookmarks
// whose address is gone, has moved, or could not be checked, with what can be done about them.

import { ArrowRight } from "lucide-react";
import { memo, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands, listen } from "../api/api";
import { errorReason, errorText } from "../api/errors";
import { formatNumber } from "../i18n/i18n";
import { safeHref } from "../library/actions";
import { PreviewPicture } from "../library/pictures";
import type { Bookmark } from "../library/types";
import type { BulkChange } from "../layout/actions";
import { collectionColour } from "../shared/tree";
import { ctrlKeyText } from "../shared/view";
import { MeasuredRows } from "../ui/measuredRows";
import { Button, ColourDot } from "../ui/primitives";
import { PageHeading } from "../ui/toast";
import type { PageDeps } from "./DuplicatesPage";
import {
  checkedText,
  chipText,
  etaText,
  GROUPS,
  hostOf,
  LinkCheckFollower,
  neverRan,
  replaceAllIds,
  replaceableMove,
  replaceText,
  resultCount,
  ROWS_SHOWN,
  sameSiteMove,
  summaryText,
  type GroupName,
  type LinkCheckRecord,
  type LinkResult,
  type ReplaceAnswer,
} from "./linkCheck";
import { Plain } from "./Plain";
import "./maintenance.css";

// A group opened to all of its rows draws whole up to this many; longer ones draw the rows in
// sight (a row is about this high before it is measured).
const DRAWN_WHOLE = 60;
const ROW_ESTIMATE = 77;

export interface LinkCheckDeps extends PageDeps {
  // The bulk change with its notice and undo, as the selection bar runs it.
  runBulk: (ids: readonly number[], change: BulkChange) => Promise<boolean>;
}

export function LinkCheckPage({ collections, notify, undoing, runBulk }: LinkCheckDeps) {
  const { t } = useTranslation();
  const [record, setRecord] = useState<LinkCheckRecord | null>(null);
  const [busy, setBusy] = useState(false);
  const [expanded, setExpanded] = useState<Set<GroupName>>(new Set());
  // The page's scroller, in state: the long groups draw only the rows in sight of it.
  const [scroller, setScroller] = useState<HTMLDivElement | null>(null);
  const notifyRef = useRef(notify);
  notifyRef.current = notify;
  const follower = useMemo(
    () =>
      new LinkCheckFollower(
        { getLinkCheck: () => commands.getLinkCheck() as Promise<LinkCheckRecord>, listen },
        {
          changed: setRecord,
          failed: (failure) => notifyRef.current({ text: errorText(failure), alert: true }),
          stoppedOnError: (reason) => notifyRef.current({ text: t("links.writeFailed", { reason }), alert: true }),
        },
      ),
    [t],
  );
  useEffect(() => follower.start(), [follower]);

  const start = async (ids: number[] | null, resume: boolean) => {
    follower.markRunning();
    try {
      await commands.startLinkCheck(ids, resume);
    } catch (failure) {
      notify({ text: errorText(failure), alert: true });
      follower.refetch();
    }
  };
  const stop = () => void commands.stopLinkCheck().catch((failure: unknown) => notify({ text: errorText(failure), alert: true }));
  const open = (url: string) => {
    const href = safeHref(url);
    if (href) commands.openUrlExternal(href).catch((failure: unknown) => notify({ text: errorText(failure), alert: true }));
  };
  const trash = async (ids: number[]) => {
    setBusy(true);
    try {
      await runBulk(ids, { action: "trash" });
    } finally {
      setBusy(false);
      follower.refetch();
    }
  };
  const replace = async (ids: number[]) => {
    setBusy(true);
    try {
      const answer = (await commands.replaceAddresses(ids)) as ReplaceAnswer;
      const { text, alert } = replaceText(answer);
      const undo = alert ? undefined : undoing(answer.command);
      notify({ text, ...(alert ? { alert: true } : {}), ...(undo ? { undo } : {}) });
    } catch (failure) {
      notify({ text: t("links.replaceFailed", { reason: errorReason(failure) }), alert: true });
    } finally {
      setBusy(false);
      follower.refetch();
    }
  };

  // One stable set of row actions, so that a row redraws only when its result or the busy
  // state changes, not with every progress event of a running check.
  const live = useRef({ open, trash, replace });
  live.current = { open, trash, replace };
  const rowActions = useMemo<RowActions>(
    () => ({
      open: (url) => live.current.open(url),
      trash: (id) => void live.current.trash([id]),
      replace: (id) => void live.current.replace([id]),
    }),
    [],
  );
  const needLook = record ? record.gone.length + record.moved.length : 0;
  const heading = <PageHeading title={t("links.title")} count={needLook > 0 ? formatNumber(needLook) : undefined} announce />;
  if (!record) {
    return (
      <div className="nt-maint-page nt-links" data-page="links">
        {heading}
        <p className="nt-maint-loading" role="status">
          {t("links.loading")}
        </p>
      </div>
    );
  }
  const running = record.state === "running";
  if (neverRan(record)) {
    return (
      <div className="nt-maint-page nt-links" data-page="links">
        {heading}
        <div className="nt-maint-scroll">
          <div className="nt-links-intro">
            <h2>{t("links.introTitle")}</h2>
            <p>{t("links.introText", { count: record.library })}</p>
            <p className="nt-maint-small">{t("links.introSmall")}</p>
            <Button look="primary" disabled={record.library === 0} onClick={() => void start(null, false)}>
              {t("links.start", { count: record.library })}
            </Button>
          </div>
        </div>
      </div>
    );
  }
  const nameOf = (id: number | null | undefined) => (id === null || id === undefined ? undefined : collections.find((c) => c.id === id));
  return (
    <div className="nt-maint-page nt-links" data-page="links" data-state={record.state}>
      {heading}
      <div className="nt-maint-scroll" ref={setScroller}>
        <StatusBar record={record} start={start} stop={stop} />
        {GROUPS.map((group) => {
          const results = record[group];
          if (results.length === 0) return null;
          const all = expanded.has(group);
          const shown = all ? results : results.slice(0, ROWS_SHOWN);
          const replaceable = group === "moved" ? replaceAllIds(results) : [];
          return (
            <section key={group} className={`nt-links-group nt-links-${group}`} data-group={group} aria-label={t(`links.group_${group}`)}>
              <header className="nt-links-group-head">
                <h2>{t(`links.group_${group}`)}</h2>
                <span className="nt-maint-count">{t("links.bookmarks", { count: results.length })}</span>
                <span style={{ flex: 1 }} />
                {group === "gone" ? (
                  <Button small look="secondary" disabled={busy} onClick={() => void trash(results.map((r) => r.bookmark.id))}>
                    {t("links.trashAll")}
                  </Button>
                ) : group === "moved" ? (
                  <Button small look="secondary" disabled={busy || replaceable.length === 0} onClick={() => void replace(replaceable)}>
                    {t("links.replaceAll")}
                  </Button>
                ) : (
                  <Button small look="secondary" disabled={busy || running} onClick={() => void start(results.map((r) => r.bookmark.id), false)}>
                    {t("links.checkAgain")}
                  </Button>
                )}
              </header>
              <MeasuredRows
                list="ul"
                slot="li"
                className="nt-links-rows"
                slotClassName="nt-links-slot"
                count={shown.length}
                scroller={scroller}
                drawAllUpTo={DRAWN_WHOLE}
                estimate={() => ROW_ESTIMATE}
                keyOf={(index) => shown[index]!.bookmark.id}
                row={(index) => {
                  const result = shown[index]!;
                  return <ResultRow group={group} result={result} busy={busy} collection={nameOf(result.bookmark.collection_id)} actions={rowActions} />;
                }}
              />
              <footer className="nt-links-foot">
                <span>{group === "moved" ? t("links.footer_moved", { undo: ctrlKeyText("Z") }) : t(`links.footer_${group}`)}</span>
                {!all && results.length > ROWS_SHOWN ? (
                  <Button small look="ghost" onClick={() => setExpanded((before) => new Set(before).add(group))}>
                    {t("links.showMore", { count: results.length - ROWS_SHOWN })}
                  </Button>
                ) : null}
              </footer>
            </section>
          );
        })}
      </div>
    </div>
  );
}

function StatusBar({ record, start, stop }: { record: LinkCheckRecord; start: (ids: number[] | null, resume: boolean) => Promise<void>; stop: () => void }) {
  const { t } = useTranslation();
  const figures = { done: record.done, total: record.total };
  if (record.state === "running") {
    const eta = etaText(record.eta_seconds);
    const share = record.total > 0 ? Math.min(1, record.done / record.total) : 0;
    return (
      <div className="nt-links-status" role="status" data-status="running">
        <div className="nt-links-status-text">
          <strong>{t("links.running", figures)}</strong>
          {eta ? <span className="nt-maint-small">{eta}</span> : null}
        </div>
        <div className="nt-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(share * 100)}>
          <span style={{ width: `${share * 100}%` }} />
        </div>
        <Button small look="secondary" onClick={stop}>
          {t("links.stop")}
        </Button>
      </div>
    );
  }
  if (record.state === "stopped" || record.state === "offline") {
    return (
      <div className={`nt-links-status nt-links-${record.state}`} role="status" data-status={record.state}>
        <span className="nt-links-status-text">{t(record.state === "stopped" ? "links.stopped" : "links.offline", figures)}</span>
        <Button small look="primary" onClick={() => void start(null, true)}>
          {record.state === "stopped" ? t("links.continue") : t("common.retry")}
        </Button>
      </div>
    );
  }
  const clean = resultCount(record) === 0;
  return (
    <div className="nt-links-status" role="status" data-status={clean ? "clean" : "finished"}>
      <span className="nt-links-status-text">
        {clean ? <strong>{t("links.allOpenTitle")} </strong> : null}
        {summaryText(record)}
      </span>
      <Button small look="secondary" onClick={() => void start(null, false)}>
        {t("links.checkAgain")}
      </Button>
    </div>
  );
}

interface RowActions {
  open: (url: string) => void;
  trash: (id: number) => void;
  replace: (id: number) => void;
}

const ResultRow = memo(function ResultRow({
  group,
  result,
  busy,
  collection,
  actions,
}: {
  group: GroupName;
  result: LinkResult;
  busy: boolean;
  collection: { id: number; name: string; color?: string | null } | undefined;
  actions: RowActions;
}) {
  const { t } = useTranslation();
  const bookmark = result.bookmark as unknown as Bookmark;
  const open = () => actions.open(bookmark.url);
  const trash = () => actions.trash(bookmark.id);
  const replace = () => actions.replace(bookmark.id);
  const otherHost = group === "moved" && result.target !== null && !sameSiteMove(bookmark.url, result.target);
  const targetHost = result.target ? hostOf(result.target) : null;
  return (
    <div className="nt-links-row" data-id={bookmark.id}>
      <span className="nt-dup-picture">
        <PreviewPicture bookmark={bookmark} small />
      </span>
      <span className="nt-links-text">
        <Plain className="nt-links-title" text={bookmark.title || bookmark.url} />
        <span className="nt-links-address">
          <Plain className="nt-links-url" text={bookmark.url} />
          {group === "moved" && result.target !== null ? (
            <>
              <ArrowRight size={12} aria-hidden className="nt-links-arrow" />
              <span className="nt-visually-hidden">{t("links.movedTo")}</span>
              {otherHost && targetHost ? <Plain className="nt-links-newhost" text={targetHost} /> : null}
              <Plain className="nt-links-target" text={result.target} />
            </>
          ) : null}
        </span>
        <span className="nt-links-meta">
          <span className={`nt-result-chip nt-result-chip-${group}`}>{chipText(group, result)}</span>
          <span className="nt-dup-collection">
            {collection ? (
              <>
                <ColourDot colour={collectionColour({ id: collection.id, color: collection.color ?? null })} /> <Plain text={collection.name} />
              </>
            ) : (
              t("duplicates.noCollection")
            )}
          </span>
        </span>
      </span>
      <span className="nt-links-end">
        {group === "moved" ? (
          result.conflict ? (
            <span className="nt-maint-small">{t("links.alreadySaved")}</span>
          ) : replaceableMove(result) ? (
            <Button small look="secondary" disabled={busy} onClick={replace}>
              {t("links.replace")}
            </Button>
          ) : null
        ) : (
          <span className="nt-links-swap">
            <span className="nt-links-date">{checkedText(result.checked_at)}</span>
            <span className="nt-links-actions">
              <Button small look="ghost" disabled={busy} onClick={open}>
                {t("links.open_action")}
              </Button>
              {group === "gone" ? (
                <Button small look="ghost" disabled={busy} onClick={trash}>
                  {t("links.trash")}
                </Button>
              ) : null}
            </span>
          </span>
        )}
      </span>
    </div>
  );
});
