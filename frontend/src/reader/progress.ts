// Reading progress: how far a bookmark has been read, kept as the person scrolls. Sends are
// throttled to one every 2 s per article; the tracker's own writes echo back through the change
// events and are recognised by value and time, so it never moves backwards because of them.

import { useEffect, useRef, useState } from "react";
import { commands } from "../api/api";
import type { Scroller } from "./ReaderFrame";

export const SEND_INTERVAL_MS = 2000;
export const SMALLEST_CHANGE = 0.01;
export const ECHO_WINDOW_MS = 10_000;

export interface ScrollPosition {
  top: number;
  height: number;
  client: number;
}

export function positionOf(element: Element): ScrollPosition {
  return { top: element.scrollTop, height: element.scrollHeight, client: element.clientHeight };
}

// The share scrolled, 1 within 2 px of the end; none when nothing scrolls.
export function progressOf({ top, height, client }: ScrollPosition): number | null {
  const scrollable = height - client;
  if (scrollable <= 0) return null;
  if (scrollable - top <= 2) return 1;
  return Math.max(0, Math.min(1, top / scrollable));
}

export interface TrackerClock {
  now(): number;
  later(run: () => void, ms: number): unknown;
  cancel(timer: unknown): void;
}

const realClock: TrackerClock = {
  now: () => Date.now(),
  later: (run, ms) => window.setTimeout(run, ms),
  cancel: (timer) => window.clearTimeout(timer as number),
};

export class ProgressTracker {
  saved: number;
  reached = 0;
  floor = 0;
  drawn: number;
  private lastSend = -Infinity;
  private timer: unknown = null;
  private recent: { value: number; at: number }[] = [];
  private stopped = false;

  constructor(
    saved: number,
    private readonly send: (value: number) => Promise<unknown>,
    private readonly draw: (value: number) => void,
    private readonly clock: TrackerClock = realClock,
  ) {
    this.saved = saved;
    this.drawn = saved;
  }

  private show(value: number): void {
    this.drawn = value;
    this.draw(value);
  }

  // Every scroll of the article.
  scrolled(position: ScrollPosition): void {
    const progress = progressOf(position);
    if (progress === null || this.stopped) return;
    this.show(progress);
    this.count(progress);
  }

  // When the article is attached and whenever its content changes size: only reading further
  // than before counts, not a page that grew or shrank under a still position.
  resized(position: ScrollPosition): void {
    const progress = progressOf(position);
    if (progress === null || this.stopped) return;
    const scrollable = position.height - position.client;
    if (position.top <= Math.max(this.reached, this.floor) * scrollable + 1) return;
    this.show(progress);
    this.count(progress);
  }

  private count(progress: number): void {
    if (!(progress > this.reached && progress > this.floor)) return;
    this.reached = progress;
    const wait = this.lastSend + SEND_INTERVAL_MS - this.clock.now();
    if (wait <= 0) this.flush();
    else if (this.timer === null) this.timer = this.clock.later(() => {
      this.timer = null;
      this.flush();
    }, wait);
  }

  flush(): void {
    if (this.timer !== null) {
      this.clock.cancel(this.timer);
      this.timer = null;
    }
    const value = this.reached;
    const toEnd = value === 1 && this.saved < 1;
    if (value - this.saved < SMALLEST_CHANGE && !toEnd) return;
    const at = this.clock.now();
    this.lastSend = at;
    this.recent = this.recent.filter((sent) => at - sent.at < ECHO_WINDOW_MS);
    this.recent.push({ value, at });
    // Only a write that succeeded counts as kept; a failed one is sent again later.
    this.send(value).then(
      () => {
        if (value > this.saved) this.saved = value;
      },
      () => {
        if (!this.stopped && this.timer === null && this.reached - this.saved >= SMALLEST_CHANGE) {
          this.timer = this.clock.later(() => {
            this.timer = null;
            this.flush();
          }, SEND_INTERVAL_MS);
        }
      },
    );
  }

  // The tracker ends (another bookmark, or the view closes): what was reached is sent.
  stop(): void {
    if (this.stopped) return;
    this.flush();
    this.stopped = true;
    if (this.timer !== null) this.clock.cancel(this.timer);
    this.timer = null;
  }

  // The stored progress changed from elsewhere (or as the echo of a send).
  stored(value: number, enteredReading: boolean, position: ScrollPosition | null): "scrollTop" | null {
    if (value === this.saved) return null;
    const at = this.clock.now();
    if (this.recent.some((sent) => sent.value === value && at - sent.at < ECHO_WINDOW_MS)) return null;
    this.saved = value;
    if (value > 0) {
      this.reached = Math.max(this.reached, value);
      return null;
    }
    if (this.timer !== null) this.clock.cancel(this.timer);
    this.timer = null;
    this.reached = 0;
    if (enteredReading) {
      this.floor = 0;
      this.show(0);
      return "scrollTop";
    }
    this.floor = position ? progressOf(position) ?? 0 : 0;
    return null;
  }
}

export interface TrackedBookmark {
  id: number;
  reading_progress: number;
  reading_at: string | null;
}

// The progress to draw for the bookmark shown in the scroller; it sends progress by itself.
export function useProgressTracker(bookmark: TrackedBookmark | null, scroller: Scroller | null, enabled: boolean): number {
  const [drawn, setDrawn] = useState(bookmark?.reading_progress ?? 0);
  const tracker = useRef<ProgressTracker | null>(null);
  const id = bookmark?.id ?? null;
  const wasInReading = useRef(bookmark?.reading_at !== null);

  useEffect(() => {
    if (id === null || !enabled || !scroller) {
      tracker.current = null;
      return;
    }
    const start = bookmark?.reading_progress ?? 0;
    const made = new ProgressTracker(start, (value) => commands.setReadingProgress(id, value), setDrawn);
    tracker.current = made;
    wasInReading.current = bookmark?.reading_at !== null;
    setDrawn(start);
    const element = scroller.element;
    const scrolled = () => made.scrolled(positionOf(element));
    scroller.events.addEventListener("scroll", scrolled, { passive: true });
    const unwatch = scroller.watchSize(() => made.resized(positionOf(element)));
    made.resized(positionOf(element));
    return () => {
      scroller.events.removeEventListener("scroll", scrolled);
      unwatch();
      made.stop();
      if (tracker.current === made) tracker.current = null;
    };
    // A new tracker per bookmark and scroller; stored changes are followed below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id, scroller, enabled]);

  const stored = bookmark?.reading_progress;
  const inReading = bookmark?.reading_at !== null;
  useEffect(() => {
    const made = tracker.current;
    if (!made || stored === undefined) return;
    const entered = inReading && !wasInReading.current;
    wasInReading.current = inReading;
    const element = scroller?.element ?? null;
    if (made.stored(stored, entered, element ? positionOf(element) : null) === "scrollTop" && element) element.scrollTop = 0;
  }, [stored, inReading, scroller]);

  return id === null ? 0 : drawn;
}
