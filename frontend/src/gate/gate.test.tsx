import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FAILURE_CODES, failureOffer, failureReport, failureTexts, fileName, type OpenFailure } from "./gate";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const failure = (code: string, extra: Partial<OpenFailure> = {}): OpenFailure => ({
  code,
  detail: "disk I/O error",
  database: "C:\\Users\\a\\noraltac.db",
  backup: null,
  schema: null,
  supported: 14,
  version: "2.29.0",
  ...extra,
});

describe("failure texts", () => {
  it("give every code its title, body and offer", async () => {
    const { translate } = await import("../i18n/i18n");
    const titles = new Set<string>();
    for (const code of FAILURE_CODES) {
      const { title, body } = failureTexts(failure(code, { schema: 20, backup: code === "MIGRATION_FAILED" ? "/b/pre.db" : null }), translate);
      expect(title).not.toMatch(/^gate\./);
      expect(body).not.toMatch(/\{\{|^gate\./);
      titles.add(title);
    }
    expect(titles.size).toBe(FAILURE_CODES.length);
    expect(failureTexts(failure("DB_NEWER_SCHEMA", { schema: 20 }), translate).body).toMatch(/^The library uses schema 20; this version supports up to 14\./);
    expect(failureTexts(failure("DB_OPEN_FAILED", { detail: "unable to open database file." }), translate).body).toBe("unable to open database file. Your data has not been changed.");
    expect(failureTexts(failure("MIGRATION_FAILED"), translate).body).toBe(
      "Your data has not been changed. The app does not use the library until the error is fixed: send the report to support.",
    );
    expect(failureTexts(failure("MIGRATION_FAILED", { backup: "/b/pre.db" }), translate).body).toContain(" Copy made before the update: /b/pre.db. ");
    expect([failureOffer("DB_NEWER_SCHEMA").retry, failureOffer("MIGRATION_FAILED").reveal, failureOffer("DB_CORRUPT").restore, failureOffer("SOMETHING_NEW").retry]).toEqual([false, "backup", true, true]);
  });

  it("write the report without empty lines", () => {
    expect(failureReport(failure("DB_LOCKED"), "de")).toBe(
      "Noral Tac 2.29.0\nCode: DB_LOCKED\nDetail: disk I/O error\nLibrary: C:\\Users\\a\\noraltac.db\nLanguage: de",
    );
    expect(failureReport(failure("DB_NEWER_SCHEMA", { schema: 20, backup: "/x/b.db" }), "en")).toContain("Backup: /x/b.db\nSchema: 20 (supported 14)\n");
    expect(fileName("/home/a/.local/share/noraltac/noraltac.db")).toBe("noraltac.db");
    expect(fileName("C:\\data\\noraltac.db")).toBe("noraltac.db");
  });
});

describe("the gate", () => {
  type Reply = { resolve: (v: unknown) => void; reject: (e: unknown) => void };
  let calls: { command: string; reply: Reply }[];
  let container: HTMLDivElement;

  beforeEach(() => {
    vi.useFakeTimers();
    vi.resetModules();
    calls = [];
    Object.defineProperty(window, "__NORAL_TRANSPORT__", {
      configurable: true,
      value: {
        invoke: (command: string) =>
          new Promise((resolve, reject) => {
            if (command.startsWith("plugin:")) return resolve(1);
            calls.push({ command, reply: { resolve, reject } });
          }),
      },
    });
    container = document.createElement("div");
    document.body.appendChild(container);
  });
  afterEach(() => {
    vi.useRealTimers();
    container.remove();
    delete (window as { __NORAL_TRANSPORT__?: unknown }).__NORAL_TRANSPORT__;
  });

  async function mount() {
    const { LibraryGate } = await import("./Gate");
    const root = createRoot(container);
    await act(async () => root.render(<LibraryGate bar={<div id="bar" />}>
      <p id="views">views</p>
    </LibraryGate>));
    return root;
  }
  const pending = (command: string) => calls.filter((c) => c.command === command);
  const answer = async (command: string, value: unknown) => {
    const call = pending(command).at(-1)!;
    calls.splice(calls.indexOf(call), 1);
    await act(async () => call.reply.resolve(value));
  };

  it("shows no line before 300 ms and ignores opening events", async () => {
    const root = await mount();
    expect(container.textContent).toBe("");
    await act(async () => vi.advanceTimersByTime(299));
    expect(container.querySelector(".nt-opening")).toBeNull();
    await act(async () => window.__NORAL_EVENT__!("library-status", { state: "opening" }));
    await act(async () => vi.advanceTimersByTime(1));
    expect(container.textContent).toContain("Opening the library…");
    await answer("get_library_status", { state: "opening" });
    await act(async () => vi.advanceTimersByTime(250));
    expect(pending("get_library_status")).toHaveLength(1);
    await answer("get_library_status", { state: "ready" });
    expect(container.querySelector("#views")).not.toBeNull();
    root.unmount();
  });

  it("asks a failed status call again after a second", async () => {
    const root = await mount();
    const call = pending("get_library_status")[0]!;
    calls.splice(calls.indexOf(call), 1);
    await act(async () => call.reply.reject("boom"));
    await act(async () => vi.advanceTimersByTime(999));
    expect(pending("get_library_status")).toHaveLength(0);
    await act(async () => vi.advanceTimersByTime(1));
    expect(pending("get_library_status")).toHaveLength(1);
    root.unmount();
  });

  it("tries again only after the native side has started opening again", async () => {
    const root = await mount();
    await answer("get_library_status", { state: "failed", ...failure("DB_LOCKED") });
    const retryButton = [...container.querySelectorAll("button")].find((b) => b.textContent === "Try again")!;
    expect(document.activeElement).toBe(retryButton);
    await act(async () => retryButton.click());
    expect(pending("retry_library")).toHaveLength(1);
    // Until retry_library has answered, no status is asked: the old failure would be taken.
    await act(async () => vi.advanceTimersByTime(2000));
    expect(pending("get_library_status")).toHaveLength(0);
    await answer("retry_library", null);
    await answer("get_library_status", { state: "opening" });
    await act(async () => window.__NORAL_EVENT__!("library-status", { state: "ready" }));
    expect(container.querySelector("#views")).not.toBeNull();
    root.unmount();
  });

  it("puts the reveal button first when there is no Try again, and copies the report", async () => {
    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText } });
    const root = await mount();
    await answer("get_library_status", { state: "failed", ...failure("MIGRATION_FAILED") });
    const labels = [...container.querySelectorAll(".nt-failure-actions button")].map((b) => b.textContent);
    expect(labels).toEqual(["Open backup folder", "Copy report", "Quit"]);
    expect(document.activeElement?.textContent).toBe("Open backup folder");
    await act(async () => (container.querySelectorAll(".nt-failure-actions button")[1] as HTMLButtonElement).click());
    expect(writeText).toHaveBeenCalledWith(expect.stringContaining("Code: MIGRATION_FAILED"));
    expect(container.textContent).toContain("Report copied");
    expect(container.querySelector("[role=alert]")?.getAttribute("data-code")).toBe("MIGRATION_FAILED");
    root.unmount();
  });
});
