// Views the first screen does not need (the reader, the pages beside the library, the import,
// sync and account dialogs) are parts of the bundle of their own: the page fetches them once
// its first screen of bookmarks is drawn and it is idle, or at once when one is opened before
// that. Until its part is in, a view draws nothing.

import { lazy, Suspense, useSyncExternalStore, type ComponentType } from "react";

// How long the page waits for its first screen before it fetches the views anyway (a start on
// the failure screen, say).
const START_WAIT_MS = 2000;

const loaders: (() => Promise<unknown>)[] = [];
let asked = false;
let started = false;
let fetched = 0;
const startListeners = new Set<() => void>();

function whenIdle(then: () => void): void {
  if (typeof requestIdleCallback === "function") requestIdleCallback(then, { timeout: 1000 });
  else setTimeout(then, 0);
}
function fetchNext(): void {
  const load = loaders[fetched++];
  const next = () => whenIdle(fetchNext);
  if (load) void load().then(next, next);
}

// The first screen is drawn: the views' parts may come, one after another while the page idles.
export function laterViewsMayLoad(): void {
  if (asked) return;
  asked = true;
  clearTimeout(startTimer);
  // Not in the task that draws the first screen: the views waiting for the start would be
  // drawn before it reaches the screen.
  whenIdle(() => {
    started = true;
    for (const listener of [...startListeners]) listener();
    fetchNext();
  });
}

// Whether the first screen is drawn (or the wait for it over): what is always drawn but not
// needed at first, such as the reader's layers, waits for it.
export function useLaterViewsStarted(): boolean {
  return useSyncExternalStore(
    (listener) => {
      startListeners.add(listener);
      return () => startListeners.delete(listener);
    },
    () => started,
  );
}
const startTimer = setTimeout(laterViewsMayLoad, START_WAIT_MS);

// A view from the part `load` fetches; `load` runs once, however often the view is drawn.
export function later<P extends object>(load: () => Promise<ComponentType<P>>): ComponentType<P> {
  let loading: Promise<ComponentType<P>> | null = null;
  const once = () => (loading ??= load());
  loaders.push(once);
  const Lazy = lazy(async () => ({ default: await once() }));
  return function Later(props: P) {
    return (
      <Suspense fallback={null}>
        <Lazy {...props} />
      </Suspense>
    );
  };
}
