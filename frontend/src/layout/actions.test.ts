import { beforeEach, describe, expect, it, vi } from "vitest";

const calls: { command: string; args: unknown[] }[] = [];
const failing = new Set<string>();
const answers: Record<string, unknown> = {};

vi.mock("../api/api", () => {
  const call = (command: string) => async (...args: unknown[]) => {
    calls.push({ command, args });
    if (failing.has(command)) throw { code: "database_busy", message: "database is locked" };
    return answers[command];
  };
  return {
    commands: {
      addBookmark: call("add_bookmark"),
      bulkUpdate: call("bulk_update"),
      trashBookmark: call("trash_bookmark"),
      deleteForever: call("delete_forever"),
      updateBookmark: call("update_bookmark"),
      undo: call("undo"),
    },
  };
});

const { libraryActions, placeName } = await import("./actions");
const { initTranslations, translate } = await import("../i18n/i18n");
initTranslations();

type Notice = { text: string; alert?: boolean; undo?: () => void; glass?: boolean };
let notices: (Notice | null)[];
const make = () =>
  libraryActions({
    setNotice: (notice) => notices.push(notice as Notice | null),
    collections: () => [{ id: 4, name: "Work", parent_id: null, count: 0 }],
    refresh: () => {},
    refreshCatalog: () => {},
    openEditor: () => {},
    closeEditorFor: () => {},
    clearSelection: () => {},
  });
const busy = translate("errors.database_busy");
const bookmark = { id: 9, url: "https://a.example/", title: "A", collection_id: null };

beforeEach(() => {
  calls.length = 0;
  failing.clear();
  notices = [];
  answers.add_bookmark = { bookmark, restored: false, existing: false };
  answers.bulk_update = { count: 1, changed: 1, command: 12 };
});

describe("saving a link", () => {
  it("moves it out of the Inbox into its place and offers to take it back", async () => {
    await make().saveLink({ url: bookmark.url, collectionId: 4, tags: ["x"], destination: "library" });
    expect(calls.map((c) => c.command)).toEqual(["add_bookmark", "bulk_update"]);
    expect(calls[1]!.args).toEqual([[9], { action: "move", collection_id: 4 }]);
    const last = notices.at(-1)!;
    expect(last.text).toBe(translate("add.savedTo", { place: "Work" }));
    expect(last.glass && typeof last.undo).toBe("function");
  });

  it("sends nothing after add_bookmark to the Inbox, and names the place", async () => {
    await make().saveLink({ url: bookmark.url, collectionId: 4, tags: [], destination: "inbox" });
    expect(calls.map((c) => c.command)).toEqual(["add_bookmark"]);
    expect(calls[0]!.args[2]).toBeNull();
    expect(notices.at(-1)!.text).toBe(translate("add.savedTo", { place: translate("nav.inbox") }));
    expect(placeName("reading", null, [])).toBe(translate("nav.reading"));
  });

  it("shows the failure, not 'Saved to', when the follow-up change fails", async () => {
    failing.add("bulk_update");
    const answer = await make().saveLink({ url: bookmark.url, collectionId: null, tags: [], destination: "reading" });
    expect(answer).toBeUndefined();
    const shown = notices.filter((n): n is Notice => n !== null);
    expect(shown.map((n) => n.text)).toEqual([busy]);
    expect(shown[0]!.alert).toBe(true);
  });

  it("answers the bookmark already saved and changes nothing", async () => {
    answers.add_bookmark = { bookmark, restored: false, existing: true };
    expect(await make().saveLink({ url: bookmark.url, collectionId: 4, tags: [], destination: "library" })).toEqual(bookmark);
    expect(calls.map((c) => c.command)).toEqual(["add_bookmark"]);
    expect(notices.at(-1)!.text).toBe(translate("notice.linkExisting"));
  });
});

describe("taking a saved link back", () => {
  it("trashes it, deletes it for good unless it came back from the Trash, then says so", async () => {
    await make().unsave(9, false);
    expect(calls.map((c) => c.command)).toEqual(["trash_bookmark", "delete_forever"]);
    expect(notices.at(-1)!.text).toBe(translate("add.removed"));
    calls.length = 0;
    await make().unsave(9, true);
    expect(calls.map((c) => c.command)).toEqual(["trash_bookmark"]);
  });

  it("stops at a failure and shows it instead of 'Link removed'", async () => {
    failing.add("trash_bookmark");
    await make().unsave(9, false);
    expect(calls.map((c) => c.command)).toEqual(["trash_bookmark"]);
    const shown = notices.filter((n): n is Notice => n !== null);
    expect(shown.map((n) => [n.text, n.alert])).toEqual([[busy, true]]);
  });
});

describe("bulk changes", () => {
  it("offer a retry of the same change on the same ids after a failure", async () => {
    failing.add("bulk_update");
    const actions = make();
    const ids = [1, 2, 3];
    expect(await actions.runBulk(ids, { action: "move", collection_id: 4 })).toBe(false);
    const failure = notices.at(-1) as Notice & { retry?: () => void };
    expect(failure.alert).toBe(true);
    expect(failure.text).toBe(translate("bulk.failed.move", { count: 3, name: "Work", reason: translate("errors.reason.database_busy") }));
    ids.push(4);
    failing.clear();
    failure.retry!();
    await vi.waitFor(() => expect(calls.at(-1)!.args).toEqual([[1, 2, 3], { action: "move", collection_id: 4 }]));
  });
});

describe("the Reading and read toggles", () => {
  beforeEach(() => {
    calls.length = 0;
    failing.clear();
    notices = [];
  });
  const bookmark = { id: 9, reading_at: null, read_at: null } as const;

  it("asks the opposite of the last press within 3 seconds, whatever the drawn record says", async () => {
    const actions = make();
    answers.bulk_update = { command: 12 };
    await actions.toggleState(bookmark, "reading");
    await actions.toggleState(bookmark, "reading");
    expect(calls.map((c) => c.args[1])).toEqual([
      { action: "reading", reading: true },
      { action: "reading", reading: false },
    ]);
    expect(notices.map((n) => n?.text)).toEqual([translate("notice.toReading"), translate("notice.fromReading")]);
    expect(notices[0]?.undo).toBeTypeOf("function");
  });

  it("forgets a failed ask, so the next press asks the same again", async () => {
    const actions = make();
    failing.add("bulk_update");
    await actions.toggleState(bookmark, "read");
    failing.clear();
    await actions.toggleState(bookmark, "read");
    expect(calls.map((c) => c.args[1])).toEqual([
      { action: "read", read: true },
      { action: "read", read: true },
    ]);
    expect(notices[0]?.alert).toBe(true);
    expect(notices[1]?.text).toBe(translate("notice.markedRead"));
  });
});
