import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { initTranslations } from "../i18n/i18n";
import { BrowserRow } from "./BrowserRow";
import { captureReport } from "./captureText";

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
});

const HOSTILE = ['<img src=x onerror="window.__hit=1">', "\u202Eexe.gnp", "x".repeat(10_000), "{{count}}"];

describe("browser names and versions from the status", () => {
  it.each(HOSTILE)("draw as text in the sidebar row: %s", (name) => {
    act(() => root.render(<BrowserRow strip={false} status={{ state: "connected", browsers: [{ browser: name, recent: true, compatible: true }] }} onOpen={() => {}} />));
    expect(host.querySelector("img")).toBeNull();
    expect(host.textContent).toContain(name);
    expect((window as { __hit?: number }).__hit).toBeUndefined();
  });

  it("go into the copied report as they came", () => {
    const report = captureReport({ state: "failing", problem: "channel", detail: HOSTILE[0]!, protocol: 2, system: "linux", browsers: [{ browser: "chrome", extension_version: HOSTILE[1]!, extension_protocol: 2, last_seen: HOSTILE[3]! }] }, "2.29.0");
    expect(report).toContain(`Detail: ${HOSTILE[0]}`);
    expect(report).toContain(`Chrome: extension ${HOSTILE[1]}, protocol 2, last seen {{count}}`);
  });
});
