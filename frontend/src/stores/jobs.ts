// Follows the preview refresh and the link check it hands its failures to.

import { readPref, writePref } from "../prefs";

export interface RefreshStatus {
  state: string;
  started_at?: string | null;
  done?: number;
  total?: number;
  check_ids?: number[] | null;
  [field: string]: unknown;
}

export interface LinkCheckStatus {
  state: string;
  total?: number;
}

export interface HandedOff {
  key: string;
  gone: number;
  moved: number;
}

export interface JobsApi {
  listen: (event: string, handler: (payload: unknown) => void) => () => void;
  getPreviewRefresh: () => Promise<unknown>;
  startPreviewRefresh: (target: number[] | string) => Promise<unknown>;
  stopPreviewRefresh: () => Promise<unknown>;
  getLinkCheck: () => Promise<unknown>;
  now?: () => number;
}

interface Pending {
  key: string;
  ids: number[];
  began: boolean;
}

const AFTER_HANDOVER = 1000;

export class JobTracker {
  private status: RefreshStatus | null = null;
  private heardEvent = false;
  private pending: Pending | null = null;
  private endedAt = -Infinity;
  private result: HandedOff | null = null;
  private listeners = new Set<() => void>();
  private offs: (() => void)[] = [];

  constructor(private readonly api: JobsApi) {}

  private now(): number {
    return this.api.now ? this.api.now() : Date.now();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }

  start(): () => void {
    this.offs = [
      this.api.listen("preview-refresh", (payload) => {
        this.heardEvent = true;
        this.keep(payload as RefreshStatus);
      }),
      this.api.listen("link-check", (payload) => this.onLinkCheck(payload as LinkCheckStatus)),
    ];
    this.api.getPreviewRefresh().then(
      (answer) => {
        if (!this.heardEvent && answer) this.keep(answer as RefreshStatus);
      },
      () => undefined,
    );
    return () => {
      for (const off of this.offs) off();
      this.offs = [];
    };
  }

  private keep(status: RefreshStatus): void {
    this.status = status;
    const key = status.started_at;
    if (key && status.state === "done" && status.check_ids && status.check_ids.length > 0 && this.pending?.key !== key && this.result?.key !== key) {
      this.pending = { key, ids: [...status.check_ids], began: false };
    }
    this.notify();
  }

  private onLinkCheck(status: LinkCheckStatus): void {
    const pending = this.pending;
    if (!pending) return;
    if (status.state === "running") {
      if ((status.total ?? 0) <= pending.ids.length) pending.began = true;
      return;
    }
    if (!pending.began) return;
    // Whatever ended the check ends the hand-over.
    this.pending = null;
    this.endedAt = this.now();
    this.notify();
    if (status.state !== "idle") return;
    const handed = new Set(pending.ids);
    this.api.getLinkCheck().then(
      (answer) => {
        const report = (answer ?? {}) as { gone?: { bookmark?: { id?: number } }[]; moved?: { bookmark?: { id?: number } }[] };
        const count = (list: { bookmark?: { id?: number } }[] | undefined) =>
          (list ?? []).filter((entry) => entry.bookmark?.id !== undefined && handed.has(entry.bookmark.id)).length;
        this.result = { key: pending.key, gone: count(report.gone), moved: count(report.moved) };
        this.notify();
      },
      () => undefined,
    );
  }

  get run(): RefreshStatus | null {
    return this.status;
  }

  get running(): boolean {
    return this.status?.state === "running";
  }

  async startRefresh(target: number[] | string): Promise<RefreshStatus> {
    const answer = (await this.api.startPreviewRefresh(target)) as RefreshStatus;
    if (!(this.status?.started_at && this.status.started_at === answer?.started_at)) {
      this.status = answer;
      this.notify();
    }
    return answer;
  }

  stop(): Promise<unknown> {
    return this.api.stopPreviewRefresh();
  }

  get resultShown(): boolean {
    const status = this.status;
    return Boolean(
      status?.started_at && status.state !== "running" && status.state !== "idle" && readPref("previewRefresh.dismissed") !== status.started_at,
    );
  }

  dismiss(): void {
    if (this.status?.started_at) writePref("previewRefresh.dismissed", this.status.started_at);
    this.notify();
  }

  get handedOff(): HandedOff | null {
    return this.result;
  }

  dismissHandedOff(): void {
    this.result = null;
    this.notify();
  }

  handingOff(): boolean {
    return this.pending !== null || this.now() - this.endedAt < AFTER_HANDOVER;
  }
}

// ---- The window's one tracker ----------------------------------------------------------------------

let shared: { tracker: JobTracker; version: number } | undefined;

// The tracker the bell, the Settings row and the link-check notice share, started on first use
// and kept for the life of the page.
export function sharedJobTracker(api: () => JobsApi): JobTracker {
  if (!shared) {
    const tracker = new JobTracker(api());
    shared = { tracker, version: 0 };
    tracker.subscribe(() => {
      if (shared) shared.version += 1;
    });
    tracker.start();
  }
  return shared.tracker;
}

export function trackerVersion(): number {
  return shared?.version ?? 0;
}
