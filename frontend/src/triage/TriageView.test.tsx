import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Bookmark } from "../library/types";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// A small stand-in for the store: every edit of a bookmark gives it its triage time, as the
// real one does, and each call waits until the test answers it, with its change event sent
// before or after the reply.
interface Call {
  command: string;
  args: unknown[];
  resolve: (value: unknown) => void;
}
const calls: Call[] = [];
const handlers = new Map<string, Set<(payload: unknown) => void>>();
const records = new Map<number, Bookmark>();
let journal = 0;

vi.mock("../api/api", async (importOriginal) => {
  const original = await importOriginal<typeof import("../api/api")>();
  const held =
    (command: string) =>
    (...args: unknown[]) =>
      new Promise((resolve) => calls.push({ command, args, resolve }));
  return {
    ...original,
    commands: {
      getBookmarks: async () => ({ items: [...records.values()].filter((b) => !b.triaged_at && !b.deleted_at), total: null, next: null }),
      getStarterLinks: async () => [],
      suggestCollection: async () => null,
      updateBookmark: held("update_bookmark"),
      trashBookmark: held("trash_bookmark"),
      undo: held("undo"),
    },
    listen: (event: string, handler: (payload: unknown) => void) => {
      const set = handlers.get(event) ?? new Set();
      handlers.set(event, set);
      set.add(handler);
      return () => set.delete(handler);
    },
  };
});

const { TriageView } = await import("./TriageView");
type TriageEdit = import("./TriageView").TriageEdit;
const { initTranslations, translate } = await import("../i18n/i18n");
initTranslations();

const bookmark = (id: number): Bookmark =>
  ({
    id,
    url: `https://triage.example/${id}`,
    title: `Waiting ${id}`,
    description: null,
    image_url: null,
    favicon_url: null,
    site_name: null,
    domain: "triage.example",
    notes: null,
    is_favorite: false,
    collection_id: null,
    created_at: "2026-01-01T10:00:00Z",
    updated_at: "2026-01-01T10:00:00Z",
    tags: [],
    revision: 1,
    triaged_at: null,
    deleted_at: null,
    source: "import",
    reading_at: null,
    reading_progress: 0,
    read_at: null,
    offline_at: null,
  }) as Bookmark;

const flush = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });

const emit = (record: Bookmark) =>
  act(() => {
    for (const handler of handlers.get("bookmark-changed") ?? []) handler({ kind: "updated", id: record.id, revision: record.revision, bookmark: record });
  });

// Takes the oldest open call to the store, writes it, and answers it: "event-first" sends the
// change event before the reply, as the store emits it, "reply-first" the other way round.
async function answer(order: "event-first" | "reply-first", between?: () => void) {
  const call = calls.shift();
  if (!call) throw new Error("no call waits for an answer");
  let record: Bookmark;
  let reply: unknown;
  if (call.command === "undo") {
    const id = [...records.values()].find((b) => b.triaged_at)!.id;
    record = { ...records.get(id)!, triaged_at: null, revision: records.get(id)!.revision + 1 };
    reply = { outcome: "undone", title: record.title, count: 1, bookmarks: [record] };
  } else {
    const id = call.args[0] as number;
    const patch = (call.args[1] ?? {}) as { is_favorite?: boolean };
    const held = records.get(id)!;
    record = { ...held, revision: held.revision + 1, triaged_at: held.triaged_at ?? "2026-01-02T10:00:00Z" };
    if (call.command === "trash_bookmark") record.deleted_at = "2026-01-02T10:00:00Z";
    if (patch.is_favorite !== undefined) record.is_favorite = patch.is_favorite;
    reply = { bookmark: record, command: ++journal };
  }
  records.set(record.id, record);
  if (order === "event-first") emit(record);
  await flush();
  between?.();
  await act(async () => call.resolve(reply));
  if (order === "reply-first") emit(record);
  await flush();
}

let container: HTMLDivElement;
let root: Root;
const press = async (key: string) => {
  act(() => {
    document.body.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
  });
  await flush();
};
const progress = () => container.querySelector(".nt-triage-count")?.textContent;
const endText = () => container.querySelector(".nt-triage-end")?.textContent ?? null;
const title = () => container.querySelector(".nt-triage-card:not(.nt-triage-leaving) .nt-triage-title")?.textContent;
const decided = (count: number) => translate("triage.decided", { count });

let editing: TriageEdit | null = null;
async function open(...ids: number[]) {
  for (const id of ids) records.set(id, bookmark(id));
  act(() => {
    root.render(<TriageView collections={[]} blocked={false} notify={() => {}} openUrl={() => {}} edit={(_, flow) => (editing = flow)} finish={() => {}} toLibrary={() => {}} />);
  });
  await flush();
}

beforeEach(() => {
  calls.length = 0;
  records.clear();
  editing = null;
  journal = 0;
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
  handlers.clear();
});

describe("triage against a store whose change events can come before the replies", () => {
  it("keeps a decided card current until its reply is in, so the end screen counts every decision", async () => {
    await open(1, 2);
    await press("Enter");
    await answer("event-first");
    expect(progress()).toBe(translate("triage.progress", { current: 2, total: 2 }));
    await press("Enter");
    // The last keep's change is in, its reply not yet: the card is still there, no end screen.
    await answer("event-first", () => {
      expect(endText()).toBeNull();
      expect(title()).toBe("Waiting 2");
    });
    expect(endText()).toContain(translate("triage.done"));
    expect(endText()).toContain(decided(2));
  });

  it("keeps a starred card current when the star's change comes before its reply", async () => {
    await open(1, 2);
    await press("f");
    await answer("event-first");
    expect(title()).toBe("Waiting 1");
    expect(progress()).toBe(translate("triage.progress", { current: 1, total: 2 }));
    expect(container.querySelector(".nt-triage-star")?.getAttribute("aria-pressed")).toBe("true");
    await press("Enter");
    await answer("event-first");
    await press("Enter");
    await answer("reply-first");
    expect(calls).toHaveLength(0);
    expect(endText()).toContain(decided(2));
  });

  it("lets a key pressed during an undo wait for it, so the bookmark taken back is not passed over", async () => {
    await open(1, 2, 3);
    await press("Enter");
    await answer("reply-first");
    expect(title()).toBe("Waiting 2");
    // Z, and Enter before the undo's reply is in: whatever is on its way is answered in turn.
    await press("z");
    await press("Enter");
    while (calls.length > 0) await answer("reply-first");
    expect(title()).toBe("Waiting 2");
    await press("Enter");
    await answer("event-first");
    await press("Enter");
    await answer("event-first");
    expect(endText()).toContain(decided(3));
    expect([...records.values()].filter((b) => !b.triaged_at)).toEqual([]);
  });

  it("counts every decision of a whole run with each change event ahead of its reply", async () => {
    await open(1, 2, 3);
    await press("ArrowRight");
    await answer("event-first");
    await press("z");
    await answer("event-first");
    expect(title()).toBe("Waiting 1");
    await press("f");
    await answer("event-first");
    // Another client saves one; it joins the end.
    const late = bookmark(4);
    records.set(4, late);
    act(() => {
      for (const handler of handlers.get("bookmark-changed") ?? []) handler({ kind: "created", id: 4, revision: 1, bookmark: late });
    });
    expect(progress()).toBe(translate("triage.progress", { current: 1, total: 4 }));
    await press("e");
    let saved = false;
    const save = editing!.save({ title: "Edited in triage", notes: "", tags: [], collection_id: null }).then(() => (saved = true));
    await flush();
    await answer("event-first");
    await save;
    expect(saved).toBe(true);
    expect(progress()).toBe(translate("triage.progress", { current: 2, total: 4 }));
    await press("ArrowLeft");
    await answer("event-first");
    // Whenever the end screen is up, it counts all four decisions, also in the moment between
    // the last change event and the last reply.
    const endCounts = () => {
      if (endText() !== null) expect(endText()).toContain(decided(4));
    };
    for (let i = 0; i < 2; i++) {
      await press("Enter");
      await answer("event-first", endCounts);
    }
    expect(endText()).toContain(decided(4));
    expect([...records.values()].filter((b) => !b.triaged_at)).toEqual([]);
  });
});
