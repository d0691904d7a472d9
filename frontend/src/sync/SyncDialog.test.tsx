import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { initTranslations } from "../i18n/i18n";
import type { SyncRecord } from "./syncTexts";

const calls: [string, unknown[]][] = [];
const answers = new Map<string, unknown>();
vi.mock("../api/api", () => {
  const record = (name: string) => (...args: unknown[]) => {
    calls.push([name, args]);
    return Promise.resolve(name === "sendStartOverCode" ? "me@example.test" : (answers.get(name) ?? null));
  };
  return {
    commands: new Proxy({}, { get: (_target, name: string) => record(name) }),
    desktopSet: undefined,
    platform: { platform: "desktop", capabilities: {} },
    listen: () => () => undefined,
  };
});
const { SyncDialog } = await import("./SyncDialog");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
initTranslations();
HTMLDialogElement.prototype.showModal ??= function (this: HTMLDialogElement) {
  this.setAttribute("open", "");
};
HTMLDialogElement.prototype.close ??= function (this: HTMLDialogElement) {
  this.removeAttribute("open");
};
let root: Root | undefined;
afterEach(() => {
  act(() => root?.unmount());
  root = undefined;
  document.body.innerHTML = "";
  calls.length = 0;
  answers.clear();
  vi.useRealTimers();
});
// Draws the dialog; the returned function hands it a later status, as the window does.
const show = (status: SyncRecord) => {
  const box = document.body.appendChild(document.createElement("div"));
  root = createRoot(box);
  const props = { replace: () => {}, onClose: () => {}, copyText: async () => {}, openAddress: () => {}, openUpdate: () => {}, openSignIn: () => {}, version: "2.29.0" };
  const draw = (next: SyncRecord) => act(() => root!.render(<SyncDialog status={next} {...props} />));
  draw(status);
  return draw;
};

describe("the sync dialog", () => {
  it("draws a joining computer's name apart from the code it must match", () => {
    show({
      enabled: true,
      phase: { state: "online" },
      is_hub: true,
      hub: "me",
      device: { id: "me", name: "Desk" },
      devices: [],
      pairing: { role: "hub", peer: "new", peer_name: "Office\u202e 654 321\u2066 <b>x</b>", code: "123456" },
    });
    const peer = document.querySelector(".nt-sync-peer")!;
    expect(peer.tagName).toBe("BDI");
    expect(peer.textContent).toBe("Office 654 321 <b>x</b>");
    expect(document.querySelector("[data-code]")!.textContent).toBe("123 456");
    expect(peer.contains(document.querySelector("[data-code]"))).toBe(false);
    expect(document.querySelector(".nt-sync-peer b")).toBeNull();
  });

  it("turns sync on with no name when the field was emptied", async () => {
    show({ enabled: false, available: true, phase: { state: "off" }, device: { id: "me", name: "Laptop" } });
    const input = document.querySelector<HTMLInputElement>("dialog input")!;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, "   ");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => {
      document.querySelector<HTMLFormElement>("dialog form")!.requestSubmit();
    });
    expect(calls.find(([name]) => name === "enableSync")).toEqual(["enableSync", [null]]);
  });
});

describe("starting over", () => {
  const away: SyncRecord = {
    enabled: true,
    phase: { state: "online" },
    error: "hub_offline",
    is_hub: false,
    hub: "hub",
    device: { id: "me", name: "Laptop", status: "active" },
    devices: [
      { id: "me", name: "Laptop", status: "active", online: true },
      { id: "hub", name: "Desk", status: "active", online: false, is_hub: true, last_seen: new Date(Date.now() - 3 * 86_400_000).toISOString() },
    ],
  };
  const type = (text: string) => {
    const input = [...document.querySelectorAll<HTMLInputElement>("dialog[open] input")].pop()!;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, text);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
  };
  const confirmButton = () => [...document.querySelectorAll<HTMLButtonElement>("dialog button")].find((b) => b.textContent === "Start over")!;
  const openStartOver = async () => {
    const later = show(away);
    await act(async () => {
      [...document.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === "Start over…")!.click();
    });
    return later;
  };

  it("keeps the button off with five digits, and stays open with its error after a failure", async () => {
    vi.useFakeTimers();
    await openStartOver();
    expect(document.body.textContent).toContain("Desk, the main computer, hasn’t been online for 3 days.");
    expect(document.body.textContent).toContain("Code from the email to me@example.test");
    type("12345");
    expect(confirmButton().disabled).toBe(true);
    type("123 456");
    expect(confirmButton().disabled).toBe(false);
    answers.set("startOver", { ...away, error: "stale_sign_in" });
    await act(async () => confirmButton().click());
    expect(calls.find(([name]) => name === "startOver")).toEqual(["startOver", ["123456"]]);
    expect(document.body.textContent).toContain("The code has expired. Send a new code and enter it within ten minutes.");
    await act(async () => vi.advanceTimersByTime(25_000));
    expect(document.body.textContent).toContain("The code has expired.");
    expect(confirmButton()).toBeDefined();
  });

  it("waits for the outcome the later statuses bring, and closes only once this computer is the main one", async () => {
    vi.useFakeTimers();
    const later = await openStartOver();
    type("654321");
    // The answer only says the start-over went out; the relay's verdict comes afterwards.
    const sent = { ...away, error: null, phase: { state: "connecting" } };
    answers.set("startOver", sent);
    await act(async () => confirmButton().click());
    await act(async () => vi.advanceTimersByTime(25_000));
    expect(confirmButton()).toBeDefined();
    later({ ...sent, error: "start_over_unavailable" });
    const shown = "Couldn’t check the code just now. Nothing changed. Wait a moment, then start over again with a new code.";
    expect(document.body.textContent).toContain(shown);
    expect([...document.querySelectorAll<HTMLInputElement>("dialog[open] input")].pop()!.value).toBe("");
    // Statuses that follow, with the problem gone or not, leave the line and the dialog.
    later({ ...sent, error: null, phase: { state: "online" } });
    await act(async () => vi.advanceTimersByTime(25_000));
    expect(document.body.textContent).toContain(shown);
    expect(confirmButton()).toBeDefined();
    type("111222");
    await act(async () => confirmButton().click());
    expect(document.body.textContent).not.toContain(shown);
    later({ ...sent, phase: { state: "online" }, is_hub: true, hub: "me" });
    expect(confirmButton()).toBeUndefined();
  });
});
