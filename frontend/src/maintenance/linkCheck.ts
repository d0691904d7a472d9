// The Link check page's own logic: the record and how events and fetches keep it current, the
// result chips, the status and summary texts, which moved addresses "Replace all" takes, and
// the words for a replacement's answer.

import { translate } from "../i18n/i18n";
import { dayBucket } from "../shared/view";
import { Refetcher } from "./refetch";
import { shortDate } from "./duplicates";

export interface CheckedBookmark {
  id: number;
  title: string;
  url: string;
  collection_id?: number | null;
  image_url?: string | null;
  favicon_url?: string | null;
  domain?: string;
  [field: string]: unknown;
}

export interface LinkResult {
  bookmark: CheckedBookmark;
  status: number | null;
  reason: string | null;
  target: string | null;
  conflict: boolean;
  checked_at: string;
}

export type CheckState = "idle" | "running" | "stopped" | "offline";

export interface LinkCheckRecord {
  state: CheckState | string;
  done: number;
  total: number;
  eta_seconds: number | null;
  finished_at: string | null;
  library: number;
  unchecked: number;
  open: number;
  local: number;
  gone: LinkResult[];
  moved: LinkResult[];
  failed: LinkResult[];
}

export interface LinkCheckEvent {
  state: string;
  done?: number;
  total?: number;
  eta_seconds?: number | null;
  written?: boolean;
  error?: string | null;
}

export type GroupName = "gone" | "moved" | "failed";
export const GROUPS: readonly GroupName[] = ["gone", "moved", "failed"];
export const ROWS_SHOWN = 3;
export const RUNNING_FETCH_MS = 2000;
export const QUIET_FETCH_MS = 150;

// ---- Texts -------------------------------------------------------------------------------------

export function chipText(group: GroupName, result: Pick<LinkResult, "status" | "reason">): string {
  const status = result.status;
  if (group === "gone") return status === 410 ? translate("links.chipGone", { status }) : translate("links.chipNotFound", { status: status ?? 404 });
  if (group === "moved") return status !== null ? translate("links.chipMoved", { status }) : translate("links.chipMovedPlain");
  switch (result.reason) {
    case "timeout":
      return translate("links.chipTimeout");
    case "no_site":
      return translate("links.chipNoSite");
    case "network":
      return translate("links.chipNetwork");
    case "redirects":
      return translate("links.chipRedirects");
  }
  if (status === 429) return translate("links.chipTooMany", { status });
  if (status === 401 || status === 403 || status === 999) return translate("links.chipRefused", { status });
  if (status !== null && status >= 500 && status <= 599) return translate("links.chipServer", { status });
  return translate("links.chipStatus", { status: status ?? "" });
}

export function neverRan(record: LinkCheckRecord): boolean {
  return record.state !== "running" && !record.finished_at && record.unchecked === record.library && resultCount(record) === 0;
}

export function resultCount(record: Pick<LinkCheckRecord, "gone" | "moved" | "failed">): number {
  return record.gone.length + record.moved.length + record.failed.length;
}

export function etaText(seconds: number | null | undefined): string | null {
  if (seconds === null || seconds === undefined) return null;
  if (seconds < 60) return translate("links.etaSoon");
  return translate("links.eta", { count: Math.round(seconds / 60) });
}

export function timeText(at: Date, locale?: string): string {
  return new Intl.DateTimeFormat(locale, { hour: "numeric", minute: "2-digit" }).format(at);
}

export function summaryText(record: LinkCheckRecord, now: Date = new Date(), locale?: string): string {
  let when = "";
  if (record.finished_at) {
    const at = new Date(record.finished_at);
    when = dayBucket(at, now) === "today" ? translate("links.todayAt", { time: timeText(at, locale) }) : translate("links.onDate", { date: shortDate(record.finished_at, now, locale) });
  }
  const parts = [translate("links.checked", { count: Math.max(0, record.library - record.unchecked), when }).trim(), translate("links.open", { count: record.open })];
  if (record.local > 0) parts.push(translate("links.local", { count: record.local }));
  return parts.join(" · ");
}

export function checkedText(at: string, now: Date = new Date(), locale?: string): string {
  const bucket = dayBucket(new Date(at), now);
  if (bucket === "today") return translate("links.checkedToday");
  if (bucket === "yesterday") return translate("links.checkedYesterday");
  return translate("links.checkedOn", { date: shortDate(at, now, locale) });
}

export interface ReplaceAnswer {
  replaced: number;
  skipped: number;
  address: string | null;
  command: number | null;
}

export function hostOf(address: string): string | null {
  try {
    return new URL(address).hostname;
  } catch {
    return null;
  }
}

const bareHost = (host: string) => host.replace(/^www\./, "");

export function replaceText(answer: ReplaceAnswer): { text: string; alert: boolean } {
  if (answer.replaced === 0) return { text: translate("links.notReplaced"), alert: true };
  if (answer.replaced === 1 && answer.skipped === 0 && answer.address) {
    const host = hostOf(answer.address);
    return { text: translate("links.replacedOne", { site: host ? bareHost(host) : answer.address }), alert: false };
  }
  if (answer.skipped > 0) return { text: translate("links.replacedSome", { count: answer.replaced, skipped: answer.skipped }), alert: false };
  return { text: translate("links.replacedMany", { count: answer.replaced }), alert: false };
}

// ---- Which moves can be replaced -----------------------------------------------------------------

const webAddress = (u: URL) => u.protocol === "http:" || u.protocol === "https:";

// A stored move is offered for replacement only when its new address is a web address and
// not already saved: any other scheme (javascript:, file:, data:) is refused on the native
// side, and a button that can only fail is not offered.
export function replaceableMove(result: Pick<LinkResult, "target" | "conflict">): boolean {
  if (result.conflict || result.target === null) return false;
  try {
    return webAddress(new URL(result.target));
  } catch {
    return false;
  }
}

// ---- Which moves "Replace all" takes -------------------------------------------------------------

// A move that stays on the same site: the same host once a leading "www." is set aside, the
// same port and no user name, and the same scheme or http becoming https. A lapsed domain
// that sends its visitors to another host is not one of these: replacing such addresses in
// one go would point the bookmarks at a stranger's site, so they are replaced row by row,
// where the new host is shown.
export function sameSiteMove(from: string, to: string): boolean {
  let a: URL;
  let b: URL;
  try {
    a = new URL(from);
    b = new URL(to);
  } catch {
    return false;
  }
  if (!webAddress(a) || !webAddress(b)) return false;
  if (b.username !== "" || b.password !== "") return false;
  if (!(a.protocol === b.protocol || (a.protocol === "http:" && b.protocol === "https:"))) return false;
  const port = (u: URL) => u.port || (u.protocol === "https:" ? "443" : "80");
  if (a.protocol === b.protocol && port(a) !== port(b)) return false;
  if (a.protocol !== b.protocol && (a.port !== "" || b.port !== "")) return false;
  return a.hostname !== "" && bareHost(a.hostname) === bareHost(b.hostname);
}

export function replaceAllIds(moved: readonly LinkResult[]): number[] {
  return moved.filter((r) => !r.conflict && r.target !== null && sameSiteMove(r.bookmark.url, r.target)).map((r) => r.bookmark.id);
}

// ---- Following the check --------------------------------------------------------------------------

export interface FollowerApi {
  getLinkCheck: () => Promise<LinkCheckRecord>;
  listen: (event: string, handler: (payload: unknown) => void) => () => void;
  now?: () => number;
}

export interface FollowerHooks {
  changed: (record: LinkCheckRecord | null) => void;
  failed: (failure: unknown) => void;
  stoppedOnError: (text: string) => void;
}

// Holds the record: events change its figures at once; results that were written are
// fetched at most once every 2 s while the check runs, and 150 ms after it ends or after
// changes to the library.
export class LinkCheckFollower {
  record: LinkCheckRecord | null = null;
  private readonly fetcher: Refetcher<LinkCheckRecord>;
  private lastFetch = -Infinity;
  private offs: (() => void)[] = [];

  constructor(
    private readonly api: FollowerApi,
    private readonly hooks: FollowerHooks,
  ) {
    this.fetcher = new Refetcher(
      () => {
        this.lastFetch = this.now();
        return this.api.getLinkCheck();
      },
      (record) => this.set(record),
      (failure) => this.hooks.failed(failure),
    );
  }

  private now(): number {
    return this.api.now ? this.api.now() : Date.now();
  }

  private set(record: LinkCheckRecord | null): void {
    this.record = record;
    this.hooks.changed(record);
  }

  start(): () => void {
    this.offs = [
      this.api.listen("link-check", (payload) => this.onEvent(payload as LinkCheckEvent)),
      ...["bookmark-changed", "bookmarks-changed", "library-invalidated"].map((event) => this.api.listen(event, () => this.fetcher.later(QUIET_FETCH_MS))),
    ];
    void this.fetcher.now();
    return () => {
      for (const off of this.offs) off();
      this.offs = [];
      this.fetcher.stop();
    };
  }

  refetch(): void {
    void this.fetcher.now();
  }

  // The record turns to running at once when the person starts a check.
  markRunning(): void {
    if (this.record) this.set({ ...this.record, state: "running", eta_seconds: null });
  }

  private onEvent(event: LinkCheckEvent): void {
    if (this.record) {
      this.set({
        ...this.record,
        state: event.state,
        done: event.done ?? this.record.done,
        total: event.total ?? this.record.total,
        eta_seconds: event.eta_seconds ?? null,
      });
    }
    if (event.error) this.hooks.stoppedOnError(event.error);
    if (event.state === "running") {
      if (event.written) this.fetcher.atMostLater(Math.max(0, this.lastFetch + RUNNING_FETCH_MS - this.now()));
      return;
    }
    this.fetcher.later(QUIET_FETCH_MS);
  }
}
