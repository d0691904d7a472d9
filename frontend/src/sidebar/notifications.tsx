// The notifications the bell counts, built from the app state, and the bell with its popover.

import { Bell, Images, Inbox, Import, Link2, TriangleAlert, X } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { currentLanguage, translate, formatNumber } from "../i18n/i18n";
import { readPref, readTextList, writePref } from "../prefs";
import { Button, HelpLink, IconButton, type HelpTopic } from "../ui/primitives";
import { captureBannerText, type CaptureStatus } from "../connect/captureText";

export interface NotificationItem {
  key: string;
  kind: "problem" | "inbox" | "offer" | "feeds" | "task";
  icon?: ReactNode;
  title: string;
  text: string;
  at?: string | null;
  quiet?: boolean;
  progress?: number;
  action?: { label: string; run: () => void; stay?: boolean };
  dismiss?: { label: string; run: () => void };
  // Up to three small pictures beside the actions.
  thumbs?: readonly ReactNode[];
  secondary?: { label: string; run: () => void };
  // A help page the item links to.
  help?: HelpTopic;
}

export interface InboxFacts {
  inbox: number;
  inbox_newest: string | null;
  inbox_imported: number;
}

// The stored time of the newest inbox bookmark when the person hid the entry.
export function inboxHidden(counts: InboxFacts, hiddenAt: string | undefined = readPref("inboxBannerHidden")): boolean {
  return hiddenAt !== undefined && counts.inbox_newest !== null && counts.inbox_newest <= hiddenAt;
}

export function inboxText(counts: InboxFacts): string {
  if (counts.inbox_imported >= counts.inbox && counts.inbox > 0) return translate("notifications.inboxFromImport");
  const lead = counts.inbox_imported > 0 ? `${translate("notifications.inboxImported", { count: counts.inbox_imported })} ` : "";
  const tail = counts.inbox > 20 ? translate("notifications.inboxMany") : counts.inbox === 1 ? translate("notifications.inboxTextOne") : translate("notifications.inboxText");
  return lead + tail;
}

export interface RefreshRun {
  state: string;
  started_at?: string | null;
  done?: number;
  total?: number;
  updated?: number;
  unchanged?: number;
  failed?: number;
  check_ids?: number[] | null;
}

export interface JobFacts {
  run: RefreshRun | null;
  // The run's result is still to be shown (not dismissed).
  resultShown: boolean;
  handedOff: { key: string; gone: number; moved: number } | null;
  stop: () => void;
  dismiss: () => void;
  openLinks: () => void;
  dismissHandedOff: () => void;
}

// A running preview refresh, its result, and the link check it handed its failures to.
export function jobItems(jobs: JobFacts): NotificationItem[] {
  const items: NotificationItem[] = [];
  const run = jobs.run;
  const figures = { done: run?.done ?? 0, total: run?.total ?? 0 };
  if (run && run.started_at && run.state === "running") {
    items.push({
      key: `previews:${run.started_at}:running`,
      kind: "task",
      icon: <Images size={16} aria-hidden />,
      title: translate("notifications.refreshRunning", figures),
      text: translate("notifications.refreshRunningText"),
      progress: figures.total > 0 ? Math.min(1, figures.done / figures.total) : 0,
      quiet: true,
      action: { label: translate("notifications.refreshStop"), run: jobs.stop, stay: true },
    });
  } else if (run && run.started_at && jobs.resultShown) {
    const counts = { updated: run.updated ?? 0, unchanged: run.unchanged ?? 0, failed: run.failed ?? 0 };
    const handed = (run.check_ids ?? []).length > 0;
    items.push({
      key: `previews:${run.started_at}:${run.state}`,
      kind: "task",
      icon: <Images size={16} aria-hidden />,
      title: translate(run.state === "offline" ? "notifications.refreshOffline" : run.state === "stopped" ? "notifications.refreshStopped" : "notifications.refreshDone"),
      text:
        run.state === "offline"
          ? translate("notifications.refreshOfflineText", figures)
          : translate(handed ? "notifications.refreshResultChecking" : "notifications.refreshResult", counts),
      dismiss: { label: translate("notifications.refreshHide"), run: jobs.dismiss },
    });
  }
  const links = jobs.handedOff;
  if (links) {
    const count = links.gone + links.moved;
    const parts = [
      ...(links.gone > 0 ? [translate("notifications.linksCount", { label: translate("links.group_gone"), count: links.gone })] : []),
      ...(links.moved > 0 ? [translate("notifications.linksCount", { label: translate("links.group_moved"), count: links.moved })] : []),
    ];
    items.push({
      key: `previews:${links.key}:links`,
      kind: "task",
      icon: <Link2 size={16} aria-hidden />,
      title: count > 0 ? translate("links.finished", { count }) : translate("links.allOpenTitle"),
      text: parts.join(" · "),
      ...(count > 0 ? { action: { label: translate("notifications.linksShow"), run: jobs.openLinks } } : {}),
      dismiss: { label: translate("notifications.refreshHide"), run: jobs.dismissHandedOff },
    });
  }
  return items;
}

export function notificationItems(facts: {
  counts: InboxFacts;
  importOffer: boolean;
  inboxHiddenAt?: string;
  startTriage: () => void;
  hideInbox: () => void;
  openImport: () => void;
  endImportOffer: () => void;
  capture?: CaptureStatus | null;
  openSettings?: () => void;
  jobs?: JobFacts;
  inboxThumbs?: readonly ReactNode[];
}): NotificationItem[] {
  const items: NotificationItem[] = [];
  const { counts } = facts;
  if (facts.capture?.state === "failing") {
    const problem = typeof facts.capture.problem === "string" && facts.capture.problem ? facts.capture.problem : "channel";
    items.push({
      key: `capture:${problem}`,
      kind: "problem",
      icon: <TriangleAlert size={16} aria-hidden />,
      title: translate("notifications.captureTitle"),
      text: captureBannerText(facts.capture),
      ...(facts.openSettings ? { action: { label: translate("browser.details"), run: facts.openSettings } } : {}),
      help: "savingFails",
    });
  }
  if (counts.inbox > 0 && !inboxHidden(counts, facts.inboxHiddenAt)) {
    items.push({
      key: `inbox:${counts.inbox_newest ?? counts.inbox}`,
      kind: "inbox",
      icon: <Inbox size={16} aria-hidden />,
      title: translate("notifications.inboxTitle", { count: counts.inbox }),
      text: inboxText(counts),
      at: counts.inbox_newest,
      ...(facts.inboxThumbs && facts.inboxThumbs.length > 0 ? { thumbs: facts.inboxThumbs.slice(0, 3) } : {}),
      action: { label: translate("inbox.sort"), run: facts.startTriage },
      dismiss: { label: translate("inbox.hide"), run: facts.hideInbox },
    });
  }
  if (facts.importOffer) {
    items.push({
      key: "importOffer",
      kind: "offer",
      icon: <Import size={16} aria-hidden />,
      title: translate("importOffer.label"),
      text: translate("importOffer.text"),
      action: { label: translate("importOffer.action"), run: facts.openImport },
      dismiss: { label: translate("importOffer.hide"), run: facts.endImportOffer },
    });
  }
  if (facts.jobs) items.push(...jobItems(facts.jobs));
  return items;
}

// Under a minute "now", then whole minutes, hours and days; nothing after seven days.
export function shortRelative(at: string, now: Date = new Date(), locale: string = currentLanguage()): string | undefined {
  const seconds = Math.max(0, (now.getTime() - new Date(at).getTime()) / 1000);
  if (!Number.isFinite(seconds) || seconds > 7 * 86400) return undefined;
  const format = new Intl.RelativeTimeFormat(locale, { style: "short", numeric: "auto" });
  if (seconds < 60) return format.format(0, "second");
  if (seconds < 3600) return format.format(-Math.floor(seconds / 60), "minute");
  if (seconds < 86400) return format.format(-Math.floor(seconds / 3600), "hour");
  return format.format(-Math.floor(seconds / 86400), "day");
}

const SEEN_KEY = "notifications.seen";

export function unseenCount(items: readonly NotificationItem[], seen: ReadonlySet<string>): number {
  return items.filter((item) => !item.quiet && !seen.has(item.key)).length;
}

export function NotificationsBell({ items, onClearAll, place: placement = "below" }: { items: readonly NotificationItem[]; onClearAll: () => void; place?: "below" | "right" }) {
  const { t } = useTranslation();
  const [seen, setSeen] = useState(() => new Set(readTextList(SEEN_KEY)));
  const [open, setOpen] = useState(false);
  const [unread, setUnread] = useState<Set<string>>(new Set());
  const bell = useRef<HTMLButtonElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState({ left: 8, top: 8, width: 368, maxHeight: 400 });
  const count = unseenCount(items, seen);
  const problem = items.some((item) => item.kind === "problem");
  const keys = items.map((item) => item.key).join("\n");

  // Marks what is new at opening (and when the items change while open) and stores the keys.
  useEffect(() => {
    if (!open) return;
    const fresh = items.filter((item) => !item.quiet && !seen.has(item.key)).map((item) => item.key);
    if (fresh.length > 0) setUnread((before) => new Set([...before, ...fresh]));
    if (items.some((item) => !seen.has(item.key))) {
      setSeen(new Set([...seen, ...items.map((item) => item.key)]));
      writePref(SEEN_KEY, JSON.stringify(items.map((item) => item.key)));
    }
  }, [open, keys]); // eslint-disable-line react-hooks/exhaustive-deps

  useLayoutEffect(() => {
    if (!open) return;
    const measure = () => {
      const box = bell.current?.getBoundingClientRect();
      if (!box) return;
      const width = Math.min(368, window.innerWidth - 16);
      // Below the bell in the wide sidebar; to its right in the strip.
      const left = placement === "right" ? Math.min(box.right + 12, window.innerWidth - width - 8) : Math.max(8, Math.min(box.left - 12, window.innerWidth - width - 8));
      const top = placement === "right" ? Math.max(8, box.top - 6) : box.bottom + 8;
      setPlace({ left, top, width, maxHeight: window.innerHeight - top - 12 });
    };
    measure();
    window.addEventListener("resize", measure);
    return () => window.removeEventListener("resize", measure);
  }, [open, placement]);

  const buttons = () => [...(panel.current?.querySelectorAll<HTMLElement>("button") ?? [])];
  useEffect(() => {
    if (!open) return;
    if (panel.current?.contains(document.activeElement)) return;
    const first = panel.current?.querySelector<HTMLElement>(".nt-note-action") ?? panel.current;
    first?.focus();
  }, [open, keys]);

  useEffect(() => {
    if (!open) return;
    const outside = (event: PointerEvent) => {
      if (!panel.current?.contains(event.target as Node) && !bell.current?.contains(event.target as Node)) close(false);
    };
    const key = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        close(true);
      }
    };
    window.addEventListener("pointerdown", outside, true);
    window.addEventListener("keydown", key, true);
    return () => {
      window.removeEventListener("pointerdown", outside, true);
      window.removeEventListener("keydown", key, true);
    };
  }, [open]); // eslint-disable-line react-hooks/exhaustive-deps

  const close = (focusBell: boolean) => {
    setOpen(false);
    setUnread(new Set());
    if (focusBell) bell.current?.focus();
  };

  const label = count > 0 ? t("notifications.bellUnread", { count }) : problem ? t("notifications.bellProblem") : t("notifications.title");
  return (
    <>
      <IconButton ref={bell} label={label} title={t("notifications.title")} aria-expanded={open} aria-haspopup="dialog" className="nt-bell" onClick={() => (open ? close(false) : setOpen(true))}>
        <Bell size={16} aria-hidden />
        {count > 0 ? <span className={`nt-bell-badge${problem ? " nt-problem" : ""}`}>{formatNumber(count)}</span> : problem ? <span className="nt-bell-dot" /> : null}
      </IconButton>
      {open ? (
        <div
          ref={panel}
          role="dialog"
          aria-label={t("notifications.title")}
          tabIndex={-1}
          className="nt-notifications"
          style={{ left: place.left, top: place.top, width: place.width, maxHeight: place.maxHeight }}
          onKeyDown={(event) => {
            const list = buttons();
            const index = list.indexOf(document.activeElement as HTMLElement);
            let next = -1;
            if (event.key === "ArrowDown" || (event.key === "Tab" && !event.shiftKey)) next = (index + 1) % list.length;
            else if (event.key === "ArrowUp" || (event.key === "Tab" && event.shiftKey)) next = (index - 1 + list.length) % list.length;
            else if (event.key === "Home") next = 0;
            else if (event.key === "End") next = list.length - 1;
            if (next < 0 || list.length === 0) return;
            event.preventDefault();
            list[next]!.focus();
          }}
        >
          <div className="nt-notifications-head">
            <h2>{t("notifications.title")}</h2>
            {items.some((item) => item.dismiss) ? (
              <Button
                small
                look="ghost"
                onClick={() => {
                  onClearAll();
                  requestAnimationFrame(() => panel.current?.querySelector<HTMLElement>(".nt-note-action")?.focus());
                }}
              >
                {t("notifications.clearAll")}
              </Button>
            ) : null}
          </div>
          {items.length === 0 ? (
            <div className="nt-notifications-empty">
              <strong>{t("notifications.empty")}</strong>
              <span>{t("notifications.emptyHint")}</span>
            </div>
          ) : (
            items.map((item, index) => {
              const when = item.at ? shortRelative(item.at) : undefined;
              return (
                <div key={item.key} className={`nt-note nt-note-${item.kind}`} data-key={item.key}>
                  <div className="nt-note-head">
                    {unread.has(item.key) ? <span className="nt-note-unread">{t("notifications.unread")}</span> : null}
                    {item.icon}
                    <span className="nt-note-title">{item.title}</span>
                    {when ? <span className="nt-note-time">{when}</span> : null}
                    {item.dismiss ? (
                      <IconButton
                        label={item.dismiss.label}
                        size={24}
                        onClick={() => {
                          item.dismiss!.run();
                          requestAnimationFrame(() => panel.current?.querySelectorAll<HTMLElement>(".nt-note-action")[index]?.focus());
                        }}
                      >
                        <X size={12} aria-hidden />
                      </IconButton>
                    ) : null}
                  </div>
                  <div className="nt-note-text">{item.text}</div>
                  {item.progress !== undefined ? (
                    <div className="nt-progress nt-note-progress" role="progressbar" aria-label={item.title} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(item.progress * 100)}>
                      <span style={{ width: `${item.progress * 100}%` }} />
                    </div>
                  ) : null}
                  {item.action || item.thumbs || item.secondary || item.help ? (
                    <div className="nt-note-actions">
                      {item.thumbs && item.thumbs.length > 0 ? (
                        <span className="nt-note-thumbs" aria-hidden>
                          {item.thumbs.slice(0, 3).map((thumb, at) => (
                            <span key={at} className="nt-note-thumb">
                              {thumb}
                            </span>
                          ))}
                        </span>
                      ) : null}
                      {item.action ? (
                        <Button
                          small
                          className="nt-note-action"
                          look={item.kind === "inbox" || item.kind === "feeds" ? "primary" : "secondary"}
                          onClick={() => {
                            if (!item.action!.stay) close(false);
                            item.action!.run();
                          }}
                        >
                          {item.action.label}
                        </Button>
                      ) : null}
                      {item.secondary ? (
                        <Button
                          small
                          look="ghost"
                          onClick={() => {
                            close(false);
                            item.secondary!.run();
                          }}
                        >
                          {item.secondary.label}
                        </Button>
                      ) : null}
                      {item.help ? (
                        <span onClickCapture={() => close(false)}>
                          <HelpLink topic={item.help} label="help" onFailure={() => undefined} />
                        </span>
                      ) : null}
                    </div>
                  ) : null}
                </div>
              );
            })
          )}
        </div>
      ) : null}
    </>
  );
}
