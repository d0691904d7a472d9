import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CommandError } from "../api/errors";
import { initTranslations, translate } from "../i18n/i18n";
import { EditorPanel, editorChanges, takeFieldRequest, type EditorChanges } from "./EditorPanel";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
initTranslations();

const bookmark = { id: 7, url: "https://www.example.com/a/", title: "Example", notes: "first", collection_id: 2, tags: ["news"] };
const collections = [
  { id: 2, name: "Reading list", parent_id: null, count: 1 },
  { id: 3, name: "Work", parent_id: null, count: 0 },
];

function setValue(element: HTMLInputElement | HTMLTextAreaElement, value: string) {
  const prototype = element instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(prototype, "value")!.set!.call(element, value);
  element.dispatchEvent(new Event("input", { bubbles: true }));
}

describe("editor rules", () => {
  it("refuses a title of spaces and trims the rest", () => {
    expect(editorChanges({ title: "   ", notes: "", collection: null, tags: [] })).toBe("titleRequired");
    expect(editorChanges({ title: " A ", notes: " n ", collection: 3, tags: ["x"] })).toEqual({ title: "A", notes: " n ", collection_id: 3, tags: ["x"] });
  });

  it("honours a field request once for the whole run", () => {
    expect(takeFieldRequest({ counter: 100, field: "notes" })).toBe("notes");
    expect(takeFieldRequest({ counter: 100, field: "notes" })).toBeUndefined();
    expect(takeFieldRequest({ counter: 99, field: "tags" })).toBeUndefined();
    expect(takeFieldRequest({ counter: 101, field: "tags" })).toBe("tags");
    expect(takeFieldRequest(null)).toBeUndefined();
  });
});

describe("the editor panel", () => {
  let container: HTMLDivElement;
  let root: Root;
  beforeEach(() => {
    container = document.createElement("div");
    document.body.appendChild(container);
    root = createRoot(container);
  });
  afterEach(() => {
    act(() => root.unmount());
    container.remove();
    vi.useRealTimers();
  });

  const render = (onSave: (changes: EditorChanges) => Promise<unknown>) =>
    act(() => {
      root.render(<EditorPanel bookmark={bookmark} collections={collections} onSave={onSave} onOpen={() => {}} onDelete={() => {}} onCancel={() => {}} />);
    });
  const titleField = () => container.querySelector<HTMLInputElement>("input[aria-describedby], .nt-field input")!;
  const mainButton = () => container.querySelector<HTMLButtonElement>("button[type=submit]")!;

  it("shows the message for an empty title, sends nothing, and clears it on typing", async () => {
    const onSave = vi.fn(async () => {});
    render(onSave);
    const title = titleField();
    expect(document.activeElement).toBe(title);
    act(() => setValue(title, "   "));
    await act(async () => mainButton().click());
    expect(onSave).not.toHaveBeenCalled();
    expect(container.querySelector("[role=alert]")?.textContent).toBe(translate("editor.titleRequired"));
    expect(document.activeElement).toBe(title);
    act(() => setValue(title, "New"));
    expect(container.querySelector("[role=alert]")).toBeNull();
  });

  it("keeps every value after a failed save and sends the values of the moment on Save again", async () => {
    const calls: EditorChanges[] = [];
    let fail = true;
    render(async (changes) => {
      calls.push(changes);
      if (fail) throw new CommandError("database_busy", "database is locked");
    });
    const title = titleField();
    const note = container.querySelector("textarea")!;
    act(() => setValue(title, "Changed"));
    act(() => setValue(note, "second"));
    await act(async () => mainButton().click());
    expect(calls).toHaveLength(1);
    expect(container.querySelector(".nt-editor-failure")?.textContent).toContain(translate("errors.database_busy"));
    expect(mainButton().textContent).toContain(translate("editor.saveAgain"));
    expect([title.value, note.value]).toEqual(["Changed", "second"]);

    fail = false;
    act(() => setValue(title, "Changed twice"));
    await act(async () => mainButton().click());
    expect(calls[1]).toEqual({ title: "Changed twice", notes: "second", collection_id: 2, tags: ["news"] });
  });

  it("adds a half-typed tag before Ctrl+Enter saves", async () => {
    vi.useFakeTimers();
    const onSave = vi.fn(async (_changes: EditorChanges) => {});
    render(onSave);
    const tagInput = container.querySelector<HTMLInputElement>(".nt-tags-field input")!;
    act(() => tagInput.focus());
    act(() => setValue(tagInput, "Rust"));
    await act(async () => {
      tagInput.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", ctrlKey: true, bubbles: true }));
      await vi.runAllTimersAsync();
    });
    expect(onSave).toHaveBeenCalledTimes(1);
    expect(onSave.mock.calls[0]![0].tags).toEqual(["news", "rust"]);
  });
});
