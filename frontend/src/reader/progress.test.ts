import { describe, expect, it } from "vitest";
import { ProgressTracker, progressOf, type TrackerClock } from "./progress";

class FakeClock implements TrackerClock {
  time = 0;
  timers = new Map<number, { at: number; run: () => void }>();
  private next = 1;
  now = () => this.time;
  later = (run: () => void, ms: number) => {
    const id = this.next++;
    this.timers.set(id, { at: this.time + ms, run });
    return id;
  };
  cancel = (id: unknown) => void this.timers.delete(id as number);
  advance(ms: number) {
    const end = this.time + ms;
    for (;;) {
      const due = [...this.timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      this.time = due[1].at;
      this.timers.delete(due[0]);
      due[1].run();
    }
    this.time = end;
  }
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function setup(saved = 0, fails = false) {
  const clock = new FakeClock();
  clock.time = 100_000;
  const sent: number[] = [];
  let failing = fails;
  const drawn: number[] = [];
  const tracker = new ProgressTracker(
    saved,
    (value) => {
      sent.push(value);
      return failing ? Promise.reject(new Error("disk full")) : Promise.resolve(null);
    },
    (value) => drawn.push(value),
    clock,
  );
  const at = (share: number) => ({ top: share * 1000, height: 1500, client: 500 });
  return { clock, sent, drawn, tracker, at, heal: () => (failing = false) };
}

describe("progress of a scroll element", () => {
  it.each([
    [{ top: 0, height: 500, client: 500 }, null],
    [{ top: 0, height: 1500, client: 500 }, 0],
    [{ top: 250, height: 1500, client: 500 }, 0.25],
    [{ top: 998, height: 1500, client: 500 }, 1],
    [{ top: 997, height: 1500, client: 500 }, 0.997],
  ])("%j gives %s", (position, expected) => expect(progressOf(position)).toBe(expected));
});

describe("progress tracker", () => {
  it("sends at once, then at most every 2 s, and only changes of at least 0.01", async () => {
    const { clock, sent, tracker, at } = setup();
    tracker.scrolled(at(0.2));
    expect(sent).toEqual([0.2]);
    await settle();
    tracker.scrolled(at(0.3));
    tracker.scrolled(at(0.4));
    expect(sent).toEqual([0.2]);
    clock.advance(2000);
    expect(sent).toEqual([0.2, 0.4]);
    await settle();
    clock.advance(2000);
    tracker.scrolled(at(0.405));
    expect(sent).toEqual([0.2, 0.4]);
    tracker.scrolled(at(0.3));
    expect(tracker.reached).toBe(0.405);
  });

  it("sends 1 at the end at the next allowed moment even within 0.01 of the last value", async () => {
    const { clock, sent, tracker } = setup();
    tracker.scrolled({ top: 995, height: 1500, client: 500 });
    await settle();
    clock.advance(500);
    tracker.scrolled({ top: 999, height: 1500, client: 500 });
    expect(sent).toEqual([0.995]);
    clock.advance(1499);
    expect(sent).toEqual([0.995]);
    clock.advance(1);
    expect(sent).toEqual([0.995, 1]);
  });

  it("keeps a failed write as not saved and sends it again", async () => {
    const { clock, sent, tracker, at, heal } = setup(0, true);
    tracker.scrolled(at(0.5));
    await settle();
    expect(tracker.saved).toBe(0);
    heal();
    clock.advance(2000);
    expect(sent).toEqual([0.5, 0.5]);
    await settle();
    expect(tracker.saved).toBe(0.5);
  });

  it("sends what was reached when it stops", async () => {
    const { sent, tracker, at } = setup();
    tracker.scrolled(at(0.2));
    await settle();
    tracker.scrolled(at(0.6));
    tracker.stop();
    expect(sent).toEqual([0.2, 0.6]);
  });

  it("counts a size change only beyond what was reached", async () => {
    const { sent, tracker } = setup();
    tracker.scrolled({ top: 500, height: 1500, client: 500 });
    await settle();
    // Pictures arrive above: the same position is now a smaller share, and nothing is sent.
    tracker.resized({ top: 500, height: 3000, client: 500 });
    expect(tracker.reached).toBe(0.5);
    tracker.resized({ top: 1400, height: 3000, client: 500 });
    expect(tracker.reached).toBe(0.56);
    expect(sent).toEqual([0.5]);
  });

  it("ignores its own echo and follows changes from elsewhere", async () => {
    const { clock, tracker, at, sent } = setup();
    tracker.scrolled(at(0.4));
    await settle();
    expect(tracker.stored(0.4, false, at(0.4))).toBeNull();
    clock.advance(2000);
    tracker.scrolled(at(0.5));
    // An older value comes back within 10 s: an echo of a send, not a change.
    tracker.stored(0.4, false, at(0.5));
    expect(tracker.reached).toBe(0.5);
    // Another window moved it further.
    tracker.stored(0.8, false, at(0.5));
    expect(tracker.reached).toBe(0.8);
    expect(tracker.saved).toBe(0.8);
    expect(sent).toEqual([0.4, 0.5]);
  });

  it("after a reset to unread counts only reading further than the present position", async () => {
    const { tracker, at, sent, clock } = setup(0.6);
    tracker.scrolled(at(0.7));
    await settle();
    clock.advance(20_000);
    expect(tracker.stored(0, false, at(0.7))).toBeNull();
    expect(tracker.floor).toBe(0.7);
    clock.advance(2000);
    tracker.scrolled(at(0.65));
    expect(tracker.reached).toBe(0);
    tracker.scrolled(at(0.75));
    expect(tracker.reached).toBe(0.75);
    expect(sent).toEqual([0.7, 0.75]);
  });

  it("goes back to the top when the bookmark has just entered Reading", async () => {
    const { tracker, at, clock, drawn } = setup(0.6);
    tracker.scrolled(at(0.7));
    await settle();
    clock.advance(20_000);
    expect(tracker.stored(0, true, at(0.7))).toBe("scrollTop");
    expect(tracker.floor).toBe(0);
    expect(drawn[drawn.length - 1]).toBe(0);
  });
});
