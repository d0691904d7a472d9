// The small status records the window keeps beside the library: the version, the update and
// browser-capture status of the desktop, and the sync status. Each is asked once, kept
// current by its event, and dropped when the window's interface goes.

import { useCallback, useEffect, useState } from "react";
import { commands, desktopSet, listen, platform, shell } from "../api/api";
import type { UpdateStatus } from "../shared/view";

export const CAPTURE_EVERY_MS = 5 * 60 * 1000;

export interface DesktopStatus {
  version: string | null;
  update: UpdateStatus | null;
  capture: unknown;
  linux: boolean;
}

export function useDesktopStatus(): DesktopStatus {
  const [status, setStatus] = useState<DesktopStatus>({ version: null, update: null, capture: null, linux: false });
  useEffect(() => {
    let open = true;
    const take = (partial: Partial<DesktopStatus>) => {
      if (open) setStatus((before) => ({ ...before, ...partial }));
    };
    const ignore = () => undefined;
    const removals: (() => void)[] = [];
    shell.version().then((version) => take({ version }), ignore);
    if (desktopSet) {
      desktopSet.getDesktop().then((desktop) => take({ linux: Boolean((desktop as { linux?: boolean } | null)?.linux) }), ignore);
      if (platform.capabilities.updates === "self") {
        desktopSet.getUpdateStatus().then((update) => take({ update: update as UpdateStatus }), ignore);
        removals.push(listen<UpdateStatus>("update-status", (update) => take({ update })));
      }
      if (platform.capabilities.browser_capture) {
        const askCapture = () => desktopSet!.getCaptureStatus().then((capture) => take({ capture }), ignore);
        askCapture();
        const timer = window.setInterval(askCapture, CAPTURE_EVERY_MS);
        window.addEventListener("focus", askCapture);
        removals.push(() => window.clearInterval(timer), () => window.removeEventListener("focus", askCapture));
        removals.push(listen("capture-status", (capture) => take({ capture })));
      }
    }
    return () => {
      open = false;
      for (const remove of removals) remove();
    };
  }, []);
  return status;
}

export interface SyncStatus {
  seq?: number;
  [field: string]: unknown;
}

// A status replaces the kept one only when its sequence number is not lower.
export function newerSync(kept: SyncStatus | null, next: SyncStatus | null | undefined): SyncStatus | null {
  if (!next) return kept;
  if (kept && typeof kept.seq === "number" && typeof next.seq === "number" && next.seq < kept.seq) return kept;
  return next;
}

export function useSyncStatus(): SyncStatus | null {
  return useSyncStatusKeeper().status;
}

// The kept status and what the sync dialog hands it: every command's answer, by the same rule.
export function useSyncStatusKeeper(): { status: SyncStatus | null; replace: (next: SyncStatus) => void } {
  const [status, setStatus] = useState<SyncStatus | null>(null);
  const replace = useCallback((next: SyncStatus) => setStatus((kept) => newerSync(kept, next)), []);
  useEffect(() => {
    let open = true;
    const take = (next: SyncStatus | null) => {
      if (open) setStatus((kept) => newerSync(kept, next));
    };
    const unlisten = listen<SyncStatus>("sync-status", take);
    (commands.getSyncStatus() as Promise<SyncStatus | null>).then(take, () => undefined);
    return () => {
      open = false;
      unlisten();
    };
  }, []);
  return { status, replace };
}
