import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { App } from "./App";
import { statusText, type StatusView } from "./libraryStatus";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const failure = {
  state: "failed",
  code: "DB_LOCKED",
  detail: "The library is in use by another program",
  database: "/d/library.db",
  folder: "/d",
  backup: null,
  schema: null,
  supported: 15,
  version: "2.29.0",
} as const;

describe("statusText", () => {
  const cases: [StatusView, string][] = [
    [null, "Opening the library…"],
    [{ status: { state: "opening" } }, "Opening the library…"],
    [{ status: { state: "ready", damaged: false, moved_aside: null } }, "Library ready"],
    [{ status: failure }, "DB_LOCKED: The library is in use by another program"],
    [
      { callFailed: { code: "internal", message: "boom" } },
      "The library status could not be read: boom",
    ],
    [{ callFailed: "Command get_library_status not found" }, "The library status could not be read: Command get_library_status not found"],
  ];
  it.each(cases)("%j gives %s", (view, text) => {
    expect(statusText(view)).toBe(text);
  });
});

describe("App", () => {
  let container: HTMLDivElement;
  let root: Root;
  let answer: (reply: string) => void;

  beforeEach(() => {
    Object.defineProperty(window, "webkit", {
      configurable: true,
      value: {
        messageHandlers: {
          noraltac: {
            postMessage: () => new Promise<string>((resolve) => (answer = resolve)),
          },
        },
      },
    });
    container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
  });

  afterEach(() => {
    act(() => root.unmount());
    container.remove();
    delete (window as { webkit?: unknown }).webkit;
  });

  const status = () => container.querySelector('[role="status"]')!.textContent;

  it("shows the answered status, then each status event", async () => {
    await act(async () => root.render(<App info={undefined} />));
    expect(status()).toBe("Opening the library…");
    await act(async () => answer('{"ok":{"state":"opening"}}'));
    expect(status()).toBe("Opening the library…");
    await act(async () => window.__NORAL_EVENT__!("library-status", failure));
    expect(status()).toBe("DB_LOCKED: The library is in use by another program");
    await act(async () =>
      window.__NORAL_EVENT__!("library-status", { state: "ready", damaged: false, moved_aside: null }),
    );
    expect(status()).toBe("Library ready");
  });

  it("keeps an event's status over a late answer", async () => {
    await act(async () => root.render(<App info={undefined} />));
    await act(async () =>
      window.__NORAL_EVENT__!("library-status", { state: "ready", damaged: false, moved_aside: null }),
    );
    await act(async () => answer('{"ok":{"state":"opening"}}'));
    expect(status()).toBe("Library ready");
  });
});
