// The background jobs as the window follows them: the shared tracker of preview refreshes and
// their link-check hand-over, and the notice when a link check ends while its page is closed.

import { useEffect, useRef, useSyncExternalStore } from "react";
import { commands, listen } from "../api/api";
import { sharedJobTracker, trackerVersion, type JobTracker } from "../stores/jobs";

export function windowJobTracker(): JobTracker {
  return sharedJobTracker(() => ({
    listen: (event, handler) => listen(event, handler),
    getPreviewRefresh: () => commands.getPreviewRefresh(),
    startPreviewRefresh: (target) => commands.startPreviewRefresh(target),
    stopPreviewRefresh: () => commands.stopPreviewRefresh(),
    getLinkCheck: () => commands.getLinkCheck(),
  }));
}

// Redraws its caller whenever the tracker's state changes.
export function useJobTracker(): JobTracker {
  const tracker = windowJobTracker();
  useSyncExternalStore((listener) => tracker.subscribe(listener), trackerVersion, trackerVersion);
  return tracker;
}

export interface LinkCheckEndDeps {
  listen: (event: string, handler: (payload: unknown) => void) => () => void;
  getCounts: () => Promise<{ links?: number } | null>;
  // Whether the person is on the link-check page now.
  onPage: () => boolean;
  // Whether a preview refresh handed this check its pages: the bell then has its result.
  handedOver: () => boolean;
  say: (count: number) => void;
}

// A check that ran and ended idle while its page was closed, started elsewhere than a preview
// refresh, ends in one notice when links need a look.
export function followLinkCheckEnds(deps: LinkCheckEndDeps): () => void {
  let running = false;
  return deps.listen("link-check", (payload) => {
    const state = (payload as { state?: string } | null)?.state;
    if (state === "running") {
      running = true;
      return;
    }
    if (!running) return;
    running = false;
    if (state !== "idle" || deps.onPage() || deps.handedOver()) return;
    deps.getCounts().then(
      (counts) => {
        const links = counts?.links ?? 0;
        if (links > 0 && !deps.onPage()) deps.say(links);
      },
      () => undefined,
    );
  });
}

export function useLinkCheckEnds(onPage: boolean, say: (count: number) => void): void {
  const live = useRef({ onPage, say });
  live.current = { onPage, say };
  useEffect(() => {
    const tracker = windowJobTracker();
    return followLinkCheckEnds({
      listen: (event, handler) => listen(event, handler),
      getCounts: () => commands.getCounts() as Promise<{ links?: number } | null>,
      onPage: () => live.current.onPage,
      handedOver: () => tracker.handingOff(),
      say: (count) => live.current.say(count),
    });
  }, []);
}

export const CATALOG_WHILE_RUNNING_MS = 2000;

// The counts follow a link check: at most every 2 s while it writes results, and once more
// when it ends.
export function followLinkCheckCounts(listenTo: LinkCheckEndDeps["listen"], refreshCatalog: () => void, now: () => number = Date.now): () => void {
  let last = -Infinity;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const off = listenTo("link-check", (payload) => {
    const event = (payload as { state?: string; written?: boolean } | null) ?? {};
    if (event.state === "running") {
      if (!event.written || timer !== undefined) return;
      timer = setTimeout(() => {
        timer = undefined;
        last = now();
        refreshCatalog();
      }, Math.max(0, last + CATALOG_WHILE_RUNNING_MS - now()));
      return;
    }
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    last = now();
    refreshCatalog();
  });
  return () => {
    if (timer !== undefined) clearTimeout(timer);
    off();
  };
}

export function useLinkCheckCounts(refreshCatalog: () => void): void {
  const live = useRef(refreshCatalog);
  live.current = refreshCatalog;
  useEffect(() => followLinkCheckCounts((event, handler) => listen(event, handler), () => live.current()), []);
}
