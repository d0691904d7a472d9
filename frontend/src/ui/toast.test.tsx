import { act, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { Banner, ChoiceCards, DeletionItem, DeletionSection, ErrorNote, PageHeading, Toast, type Choice } from "./toast";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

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
const render = (node: React.ReactNode) => act(() => root.render(node));

describe("banners and toasts", () => {
  it("take the role their tone and label call for", () => {
    const cases: [React.ReactNode, string, string | null][] = [
      [<Banner text="The library is damaged" />, "alert", null],
      [<Banner text="New in Inbox" tone="accent" label="Inbox" />, "region", "Inbox"],
      [<Banner text="Offline" tone="quiet" />, "status", null],
      [<Toast text="Copied" />, "status", null],
      [<Toast text="Couldn't save" tone="alert" />, "alert", null],
    ];
    for (const [node, role, label] of cases) {
      render(node);
      const element = host.querySelector("[role]")!;
      expect(element.getAttribute("role"), element.textContent!).toBe(role);
      expect(element.getAttribute("aria-label")).toBe(label);
    }
  });

  it("show an icon only where it means something", () => {
    const icons = (node: React.ReactNode) => {
      render(node);
      return host.querySelectorAll("svg").length;
    };
    expect(icons(<Toast text="Copied" />)).toBe(0);
    expect(icons(<Toast text="Saved to Inbox" glass />)).toBe(1);
    expect(icons(<Toast text="Couldn't save" tone="alert" />)).toBe(1);
    // A danger banner says enough by its colour and role; other tones may carry one.
    expect(icons(<Banner text="Damaged" icon={<svg />} />)).toBe(0);
    expect(icons(<Banner text="Offline" tone="quiet" icon={<svg />} />)).toBe(1);
  });

  it("keep a docked toast in its container", () => {
    render(
      <section id="dock">
        <Toast text="3 bookmarks in Trash" docked />
      </section>,
    );
    const toast = host.querySelector(".nt-toast")!;
    expect(toast.closest("#dock")).not.toBeNull();
    expect(toast.classList.contains("nt-toast-docked")).toBe(true);
  });

  it("announce a page heading's count only when asked", () => {
    render(<PageHeading title="A very long collection name" count={12} announce />);
    expect(host.querySelector("h1")!.getAttribute("title")).toBe("A very long collection name");
    expect(host.querySelector(".nt-heading-count")!.getAttribute("aria-live")).toBe("polite");
    render(<PageHeading title="Trash" count={0} />);
    expect(host.querySelector(".nt-heading-count")!.hasAttribute("aria-live")).toBe(false);
    expect(host.querySelector(".nt-heading-count")!.textContent).toBe("0");
  });
});

describe("deletion lists", () => {
  it("mark what goes with a cross and what stays with a check, under a named list", () => {
    render(
      <>
        <DeletionSection title="Deleted">
          <DeletionItem goes title="Your account" hint="ada@example.com" />
          <DeletionItem goes title="Sync" hint="Your devices stop syncing" />
        </DeletionSection>
        <DeletionSection title="Stays">
          <DeletionItem goes={false} title="Your library" />
        </DeletionSection>
      </>,
    );
    const sections = [...host.querySelectorAll("section")];
    expect(sections.map((section) => document.getElementById(section.getAttribute("aria-labelledby")!)!.textContent)).toEqual(["Deleted", "Stays"]);
    const items = [...host.querySelectorAll("li")];
    expect(items.map((item) => item.classList.contains("nt-deletion-goes"))).toEqual([true, true, false]);
    // Screen readers hear the heading and the texts, not the marks.
    expect(items.every((item) => item.querySelector(".nt-deletion-mark")!.getAttribute("aria-hidden") === "true")).toBe(true);
    expect(items[0]!.textContent).toBe("Your accountada@example.com");
    expect(items[2]!.querySelector(".nt-deletion-hint")).toBeNull();
  });

  it("announce an error note only when asked", () => {
    render(<ErrorNote text="Your account is still there. You can try again." />);
    expect(host.querySelector("[role=alert]")).toBeNull();
    render(<ErrorNote text="Your account is still there. You can try again." announce />);
    expect(host.querySelector("[role=alert]")!.textContent).toBe("Your account is still there. You can try again.");
  });
});

describe("choice cards", () => {
  const choices: Choice<"now" | "later" | "never">[] = [
    { value: "now", name: "Now", hint: "Everything goes at once" },
    { value: "later", name: "At the end of the plan", disabled: true },
    { value: "never", name: "Keep it" },
  ];
  function Cards({ start }: { start: "now" | "later" | "never" | null }) {
    const [value, setValue] = useState(start);
    return <ChoiceCards label="When" choices={choices} value={value} onChange={setValue} />;
  }
  const radios = () => [...host.querySelectorAll<HTMLInputElement>("input[type=radio]")];
  const tabStops = () => radios().filter((radio) => radio.tabIndex === 0).map((radio) => radio.value);
  const checked = () => radios().filter((radio) => radio.checked).map((radio) => radio.value);

  it("put only the checked card in the Tab order, or the first enabled one while none is checked", () => {
    render(<Cards start="never" />);
    expect(tabStops()).toEqual(["never"]);
    expect(host.querySelector("[role=radiogroup]")!.getAttribute("aria-label")).toBe("When");
    act(() => root.unmount());
    root = createRoot(host);
    render(<ChoiceCards label="When" choices={[{ ...choices[1]! }, choices[2]!]} value={null} onChange={() => {}} />);
    expect(tabStops()).toEqual(["never"]);
  });

  it("move the choice round the enabled cards with the arrow keys, and by a click", () => {
    render(<Cards start="now" />);
    const press = (key: string) => {
      const focused = document.activeElement instanceof HTMLInputElement ? document.activeElement : radios()[0]!;
      act(() => {
        focused.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
      });
    };
    radios()[0]!.focus();
    press("ArrowDown");
    expect([checked(), tabStops(), (document.activeElement as HTMLInputElement).value]).toEqual([["never"], ["never"], "never"]);
    press("ArrowRight");
    expect(checked()).toEqual(["now"]);
    press("ArrowUp");
    expect(checked()).toEqual(["never"]);
    press("Enter");
    expect(checked()).toEqual(["never"]);
    act(() => radios()[0]!.click());
    expect([checked(), tabStops()]).toEqual([["now"], ["now"]]);
    act(() => radios()[1]!.click());
    expect(checked()).toEqual(["now"]);
  });
});

// The page engine's own dialogs and popovers are checked in both browsers; here a small stand-in
// for them shows where the toast goes as dialogs open and close.
describe("a floating toast over modal dialogs", () => {
  const saved: { matches: typeof Element.prototype.matches } = { matches: Element.prototype.matches };
  beforeEach(() => {
    const popoverOpen = new WeakSet<Element>();
    Object.assign(HTMLElement.prototype, {
      showPopover(this: HTMLElement) {
        popoverOpen.add(this);
      },
      hidePopover(this: HTMLElement) {
        popoverOpen.delete(this);
      },
    });
    Element.prototype.matches = function (this: Element, selector: string) {
      if (selector === ":modal") return this instanceof HTMLDialogElement && this.hasAttribute("open") && this.dataset.modal === "yes";
      if (selector === ":popover-open") return popoverOpen.has(this);
      return saved.matches.call(this, selector);
    };
  });
  afterEach(() => {
    for (const dialog of document.querySelectorAll("dialog")) dialog.remove();
    Element.prototype.matches = saved.matches;
    delete (HTMLElement.prototype as Partial<HTMLElement>).showPopover;
    delete (HTMLElement.prototype as Partial<HTMLElement>).hidePopover;
  });
  const modal = () => {
    const dialog = document.createElement("dialog");
    dialog.dataset.modal = "yes";
    dialog.setAttribute("open", "");
    document.body.append(dialog);
    return dialog;
  };
  const frame = () => act(() => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())));
  const toast = () => document.querySelector<HTMLElement>(".nt-toast")!;

  it("moves into the topmost modal dialog and back to its place when the dialog closes", async () => {
    const lower = modal();
    const upper = modal();
    render(<Toast text="Copied" notice={1} />);
    await frame();
    expect(toast().parentElement).toBe(upper);
    expect(toast().getAttribute("popover")).toBe("manual");
    expect(lower.contains(toast())).toBe(false);
    await act(async () => upper.removeAttribute("open"));
    await frame();
    expect(toast().parentElement).toBe(lower);
    await act(async () => lower.remove());
    await frame();
    expect(toast().parentElement).toBe(host);
    expect(toast().previousElementSibling!.tagName).toBe("SPAN");
    expect(toast().hasAttribute("popover")).toBe(false);
    upper.remove();
  });

  it("never moves when docked, and leaves the dialog with the page", async () => {
    const dialog = modal();
    render(<Toast text="Copied" docked notice={1} />);
    await frame();
    expect(toast().parentElement).toBe(host);
    render(<Toast text="Copied" notice={2} />);
    await frame();
    expect(toast().parentElement).toBe(dialog);
    render(null);
    expect(dialog.querySelector(".nt-toast")).toBeNull();
    expect(document.querySelector(".nt-toast")).toBeNull();
    dialog.remove();
  });

  it("stays in the window while no dialog is modal", async () => {
    const dialog = modal();
    dialog.dataset.modal = "no";
    render(<Toast text="Copied" notice={1} />);
    await frame();
    expect(toast().parentElement).toBe(host);
    dialog.remove();
  });
});
