// The one notice of the window at a time, and how long it stays: an alert until replaced or
// closed, one with Undo or marked long 8 seconds, any other 3 seconds.

import { useCallback, useEffect, useRef, useState } from "react";

export interface Notice {
  text: string;
  alert?: boolean;
  undo?: () => void;
  retry?: () => void;
  show?: () => void;
  long?: boolean;
  glass?: boolean;
}

export const SHORT_MS = 3000;
export const LONG_MS = 8000;

export function noticeLifetime(notice: Notice): number | undefined {
  if (notice.alert) return undefined;
  return notice.undo || notice.long ? LONG_MS : SHORT_MS;
}

export interface Notices {
  notice: Notice | null;
  setNotice: (notice: Notice | null) => void;
  say: (text: string, alert?: boolean, undo?: () => void) => void;
  sayAlert: (text: string) => void;
  announcement: string;
  setAnnouncement: (text: string) => void;
}

export function useNotices(): Notices {
  const [notice, setNoticeState] = useState<Notice | null>(null);
  const [announcement, setAnnouncement] = useState("");
  const timer = useRef<number | undefined>(undefined);
  const setNotice = useCallback((next: Notice | null) => {
    window.clearTimeout(timer.current);
    setNoticeState(next);
    const lifetime = next ? noticeLifetime(next) : undefined;
    if (next && lifetime !== undefined) timer.current = window.setTimeout(() => setNoticeState((shown) => (shown === next ? null : shown)), lifetime);
  }, []);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const say = useCallback((text: string, alert = false, undo?: () => void) => setNotice({ text, alert, ...(undo ? { undo } : {}) }), [setNotice]);
  const sayAlert = useCallback((text: string) => setNotice({ text, alert: true }), [setNotice]);
  return { notice, setNotice, say, sayAlert, announcement, setAnnouncement };
}
