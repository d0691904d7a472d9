import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { initTranslations } from "../i18n/i18n";

const calls: string[] = [];
vi.mock("../api/api", () => ({
  commands: new Proxy({}, { get: (_target, name: string) => () => (calls.push(name), Promise.resolve(null)) }),
  desktopSet: undefined,
  platform: { platform: "desktop", capabilities: {} },
  listen: () => () => undefined,
}));
const { ListImportDialog } = await import("./ListImportDialog");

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
});

const BIDI = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/;
const ask = (url: string) => {
  const box = document.body.appendChild(document.createElement("div"));
  root = createRoot(box);
  const none = () => undefined;
  act(() =>
    root!.render(<ListImportDialog request={{ kind: "ntac-url", url }} collections={[]} setBusy={none} onImported={none} onShowCollection={none} onCheckUpdates={none} onClose={none} />),
  );
  const dialog = document.querySelector("dialog")!;
  return { title: dialog.querySelector("h2, [id$=title], .nt-dialog-title")?.textContent ?? "", address: document.querySelector(".nt-import-address")!, text: dialog.textContent ?? "" };
};

describe("a list address with bidi controls", () => {
  // Each address draws, read left to right, as another site would if its controls were obeyed.
  it.each([
    ["an override in the path", "https://lists.example/\u202eelpmaxe.knab//:sptth", "lists.example", "https://lists.example/%E2%80%AEelpmaxe.knab//:sptth"],
    ["isolates and marks in the query", "https://lists.example/l.ntac?\u2067bank.example\u2069\u200f", "lists.example", "https://lists.example/l.ntac?%E2%81%A7bank.example%E2%81%A9%E2%80%8F"],
    ["an override in the host, which no parser takes", "https://\u202eelpmaxe.knab.lists.example/l.ntac", null, null],
  ])("shows the real host and the address as isolated text: %s", (_case, url, host, shown) => {
    const { title, address, text } = ask(url);
    expect(text).not.toMatch(BIDI);
    if (host !== null) expect(title).toContain(host);
    expect(address.querySelector("bdi[dir=ltr]")?.textContent).toBe(shown ?? address.textContent);
    if (shown !== null) expect(address.textContent).toBe(shown);
    expect(calls).toEqual([]);
  });
});
