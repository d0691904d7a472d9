// What the page benches in chromium share: the browser as they start it, their figures, and
// the frame recorder (the gap before every animation frame, and the tasks over 50 ms, from
// recordFrames until takeFrames).

export { launchChromium, require } from "../tests/e2e/testhost_support.mjs";

export const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? NaN;
};
export const ms = (value) => `${value.toFixed(1)} ms`;

export function recordFrames(page) {
  return page.evaluate(() => {
    const record = { frames: [], longTasks: 0, longest: 0, on: true };
    window.__ntFrames = record;
    record.observer = new PerformanceObserver((list) => {
      record.longTasks += list.getEntries().length;
      for (const entry of list.getEntries()) record.longest = Math.max(record.longest, entry.duration);
    });
    record.observer.observe({ type: "longtask" });
    let last = performance.now();
    const tick = (now) => {
      record.frames.push(now - last);
      last = now;
      if (record.on) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}

// The frames since recordFrames, the first (which began before it) left out.
export function takeFrames(page) {
  return page.evaluate(() => {
    const record = window.__ntFrames;
    record.on = false;
    record.observer.disconnect();
    return { frames: record.frames.slice(1), longTasks: record.longTasks, longest: record.longest };
  });
}
