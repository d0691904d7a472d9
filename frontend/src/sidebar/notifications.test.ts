import { describe, expect, it } from "vitest";
import { initTranslations, translate } from "../i18n/i18n";
import { inboxHidden, inboxText, notificationItems, shortRelative, unseenCount } from "./notifications";

initTranslations();
const noop = () => {};
const facts = (inbox: number, imported: number, newest: string | null = "2026-12-15T10:00:00.000Z") => ({ inbox, inbox_imported: imported, inbox_newest: newest });

describe("the notification list", () => {
  it("words the inbox entry by how many came from an import", () => {
    expect(inboxText(facts(3, 3))).toBe(translate("notifications.inboxFromImport"));
    expect(inboxText(facts(1, 0))).toBe(translate("notifications.inboxTextOne"));
    expect(inboxText(facts(5, 2))).toBe(`${translate("notifications.inboxImported", { count: 2 })} ${translate("notifications.inboxText")}`);
    expect(inboxText(facts(21, 0))).toBe(translate("notifications.inboxMany"));
  });

  it("hides the inbox entry until a newer bookmark arrives, and keys it by the newest time", () => {
    expect(inboxHidden(facts(2, 0), "2026-12-15T10:00:00.000Z")).toBe(true);
    expect(inboxHidden(facts(2, 0, "2026-12-15T11:00:00.000Z"), "2026-12-15T10:00:00.000Z")).toBe(false);
    expect(inboxHidden(facts(2, 0), undefined)).toBe(false);
    const items = notificationItems({ counts: facts(2, 0), importOffer: true, startTriage: noop, hideInbox: noop, openImport: noop, endImportOffer: noop });
    expect(items.map((item) => item.key)).toEqual(["inbox:2026-12-15T10:00:00.000Z", "importOffer"]);
    expect(notificationItems({ counts: facts(0, 0), importOffer: false, startTriage: noop, hideInbox: noop, openImport: noop, endImportOffer: noop })).toEqual([]);
  });

  it("counts only unseen items that are not quiet", () => {
    const items = [
      { key: "a", kind: "inbox" as const, title: "", text: "" },
      { key: "b", kind: "task" as const, title: "", text: "", quiet: true },
      { key: "c", kind: "offer" as const, title: "", text: "" },
    ];
    expect(unseenCount(items, new Set(["c"]))).toBe(1);
  });

  it("gives short relative times for a week, then none", () => {
    const now = new Date("2026-12-15T12:00:00Z");
    expect(shortRelative("2026-12-15T11:59:30Z", now, "en")).toBe("now");
    expect(shortRelative("2026-12-15T11:15:00Z", now, "en")).toBe("45 min. ago");
    expect(shortRelative("2026-12-13T11:00:00Z", now, "en")).toBe("2 days ago");
    expect(shortRelative("2026-12-01T11:00:00Z", now, "en")).toBeUndefined();
  });
});
