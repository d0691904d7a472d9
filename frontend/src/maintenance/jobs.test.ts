import { describe, expect, it } from "vitest";
import { initTranslations } from "../i18n/i18n";
import { jobItems, type JobFacts } from "../sidebar/notifications";
import { followLinkCheckEnds } from "./jobs";

initTranslations();
const noop = () => {};
const facts = (extra: Partial<JobFacts>): JobFacts => ({ run: null, resultShown: false, handedOff: null, stop: noop, dismiss: noop, openLinks: noop, dismissHandedOff: noop, ...extra });
const at = "2026-12-17T10:00:00.000Z";

describe("the preview refresh in the bell", () => {
  it("shows the run, its result and the hand-over's result", () => {
    const cases: [Partial<JobFacts>, [string, string, string, number | undefined, boolean][]][] = [
      [{ run: { state: "idle", started_at: null } }, []],
      [
        { run: { state: "running", started_at: at, done: 3, total: 12 } },
        [[`previews:${at}:running`, "Refreshing previews · 3 of 12", "Pictures, icons and site names. Your titles, notes and tags stay.", 0.25, true]],
      ],
      [{ run: { state: "running", started_at: at, done: 0, total: 0 } }, [[`previews:${at}:running`, "Refreshing previews · 0 of 0", "Pictures, icons and site names. Your titles, notes and tags stay.", 0, true]]],
      [{ run: { state: "done", started_at: at, updated: 5, unchanged: 2, failed: 1, check_ids: [] }, resultShown: false }, []],
      [
        { run: { state: "done", started_at: at, updated: 5, unchanged: 2, failed: 1, check_ids: [] }, resultShown: true },
        [[`previews:${at}:done`, "Previews refreshed", "Updated 5 · unchanged 2 · couldn’t open 1", undefined, false]],
      ],
      [
        { run: { state: "done", started_at: at, updated: 5, unchanged: 2, failed: 2, check_ids: [4, 9] }, resultShown: true },
        [[`previews:${at}:done`, "Previews refreshed", "Updated 5 · unchanged 2 · 2 couldn’t be opened — checking them", undefined, false]],
      ],
      [
        { run: { state: "stopped", started_at: at, updated: 1, unchanged: 0, failed: 0 }, resultShown: true },
        [[`previews:${at}:stopped`, "Refreshing previews stopped", "Updated 1 · unchanged 0 · couldn’t open 0", undefined, false]],
      ],
      [
        { run: { state: "offline", started_at: at, done: 4, total: 9 }, resultShown: true },
        [[`previews:${at}:offline`, "Stopped: no network", "It stopped at 4 of 9. Try again once you’re online.", undefined, false]],
      ],
      [{ handedOff: { key: at, gone: 2, moved: 1 } }, [[`previews:${at}:links`, "Link check finished: 3 links need a look", "Don’t open: 2 · Moved: 1", undefined, false]]],
      [{ handedOff: { key: at, gone: 1, moved: 0 } }, [[`previews:${at}:links`, "Link check finished: 1 link needs a look", "Don’t open: 1", undefined, false]]],
      [{ handedOff: { key: at, gone: 0, moved: 0 } }, [[`previews:${at}:links`, "All links open", "", undefined, false]]],
    ];
    for (const [given, expected] of cases) {
      const items = jobItems(facts(given));
      expect(items.map((item) => [item.key, item.title, item.text, item.progress, Boolean(item.quiet)])).toEqual(expected);
    }
    const [running] = jobItems(facts({ run: { state: "running", started_at: at, done: 1, total: 2 } }));
    expect(running!.action).toMatchObject({ label: "Stop", stay: true });
    const [links] = jobItems(facts({ handedOff: { key: at, gone: 1, moved: 0 } }));
    expect(links!.action?.label).toBe("Show them");
    expect(jobItems(facts({ handedOff: { key: at, gone: 0, moved: 0 } }))[0]!.action).toBeUndefined();
  });
});

describe("the notice when a link check ends elsewhere", () => {
  it("says so once for a check that ran and ended idle, unless a refresh handed it over or the page is open", async () => {
    const cases: [string[], boolean, boolean, number, number[]][] = [
      [["running", "running", "idle"], false, false, 4, [4]],
      [["running", "idle"], false, false, 0, []],
      [["idle"], false, false, 4, []],
      [["running", "stopped"], false, false, 4, []],
      [["running", "idle"], true, false, 4, []],
      [["running", "idle"], false, true, 4, []],
    ];
    for (const [states, onPage, handedOver, links, said] of cases) {
      let handler: (payload: unknown) => void = noop;
      const heard: number[] = [];
      followLinkCheckEnds({
        listen: (_event, h) => {
          handler = h;
          return noop;
        },
        getCounts: async () => ({ links }),
        onPage: () => onPage,
        handedOver: () => handedOver,
        say: (count) => heard.push(count),
      });
      for (const state of states) handler({ state });
      await new Promise((r) => setTimeout(r, 0));
      expect(heard, states.join(",")).toEqual(said);
    }
  });
});

describe("the counts during a link check", () => {
  it("reload at most every 2 s while results are written, and once at the end", async () => {
    const { followLinkCheckCounts } = await import("./jobs");
    const { vi } = await import("vitest");
    vi.useFakeTimers();
    let handler: (payload: unknown) => void = noop;
    let clock = 0;
    let reloads = 0;
    const off = followLinkCheckCounts(
      (_event, h) => {
        handler = h;
        return noop;
      },
      () => (reloads += 1),
      () => clock,
    );
    for (let i = 0; i < 12; i++) {
      handler({ state: "running", written: true });
      clock += 250;
      await vi.advanceTimersByTimeAsync(250);
    }
    expect(reloads).toBe(2);
    handler({ state: "running", written: false });
    handler({ state: "idle" });
    expect(reloads).toBe(3);
    await vi.advanceTimersByTimeAsync(5000);
    expect(reloads).toBe(3);
    off();
    vi.useRealTimers();
  });
});
