import { describe, expect, it } from "vitest";
import { newerSync } from "./statusHooks";

describe("the kept sync status", () => {
  it.each([
    [null, { seq: 1 }, { seq: 1 }],
    [{ seq: 4, state: "a" }, { seq: 3, state: "b" }, { seq: 4, state: "a" }],
    [{ seq: 4, state: "a" }, { seq: 4, state: "b" }, { seq: 4, state: "b" }],
    [{ seq: 4 }, { seq: 9 }, { seq: 9 }],
    [{ seq: 4 }, null, { seq: 4 }],
    [{ state: "x" }, { state: "y" }, { state: "y" }],
  ])("kept %j, then %j", (kept, next, wanted) => {
    expect(newerSync(kept, next)).toEqual(wanted);
  });
});
