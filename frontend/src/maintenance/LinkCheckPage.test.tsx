import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { commands } from "../api/api";
import { initTranslations } from "../i18n/i18n";
import { LinkCheckPage } from "./LinkCheckPage";
import type { LinkCheckRecord, LinkResult } from "./linkCheck";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
initTranslations();

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.restoreAllMocks();
});

const moved = (id: number, target: string | null, conflict = false): LinkResult => ({
  bookmark: { id, title: `Page ${id}`, url: `https://old.test/${id}`, domain: "old.test" },
  status: 301,
  reason: null,
  target,
  conflict,
  checked_at: "2026-12-17T10:00:00Z",
});

describe("the moved rows of the link check page", () => {
  it("offers to replace an address only with a web address", async () => {
    const rows = [
      moved(1, "https://old.test/new-1"),
      moved(2, "http://elsewhere.test/2"),
      moved(3, "javascript:alert(1)"),
      moved(4, "file:///etc/passwd"),
      moved(5, "data:text/html,<b>x</b>"),
      moved(6, "not an address"),
      moved(7, "https://old.test/7", true),
    ];
    const record: LinkCheckRecord = {
      state: "idle",
      done: 7,
      total: 7,
      eta_seconds: null,
      finished_at: "2026-12-17T10:00:00Z",
      library: 7,
      unchecked: 0,
      open: 0,
      local: 0,
      gone: [],
      moved: rows,
      failed: [],
    };
    vi.spyOn(commands, "getLinkCheck").mockResolvedValue(record);
    await act(async () => {
      root.render(<LinkCheckPage collections={[]} notify={() => {}} undoing={() => undefined} runBulk={async () => true} />);
    });
    // Every moved row is listed once the group is opened to all of its rows.
    const more = [...host.querySelectorAll("button")].find((button) => button.textContent?.startsWith("Show "));
    if (more) await act(async () => more.click());
    const offered = [...host.querySelectorAll<HTMLElement>(".nt-links-row")].map((row) => [
      Number(row.dataset.id),
      [...row.querySelectorAll("button")].some((button) => button.textContent === "Replace address"),
    ]);
    expect(offered).toEqual([
      [1, true],
      [2, true],
      [3, false],
      [4, false],
      [5, false],
      [6, false],
      [7, false],
    ]);
  });
});
