import { afterEach, describe, expect, it } from "vitest";
import { initTranslations, translate } from "../i18n/i18n";
import { buildTree, dropPlace, flattenTree, moveByKey, type Collection } from "../shared/tree";
import { dropHint, movedText, readFolded, storeFolded } from "./CollectionTree";
import { styleFromEmojiText, styleWithColour, styleWithIcon } from "./StylePicker";

initTranslations();
const c = (id: number, parent_id: number | null, name = `C${id}`): Collection => ({ id, name, parent_id, count: 0 });

afterEach(() => localStorage.clear());

describe("moves in the tree", () => {
  // A > (A1, A2); B; C > C1 > C2
  const list = [c(1, null, "A"), c(11, 1, "A1"), c(12, 1, "A2"), c(2, null, "B"), c(3, null, "C"), c(31, 3, "C1"), c(32, 31, "C2")];
  const nodes = buildTree(list);

  it("announces where a keyboard move lands, counted among the new siblings", () => {
    const down = moveByKey(nodes, 11, "down")!;
    expect(movedText(list, down)).toBe(translate("sidebar.movedInto", { name: "A1", parent: "A", position: 2, count: 2 }));
    const out = moveByKey(nodes, 11, "out")!;
    expect(out).toEqual({ id: 11, parent: null, before: 2 });
    expect(movedText(list, out)).toBe(translate("sidebar.movedTop", { name: "A1", position: 2, count: 4 }));
    // Alt+Right puts B last inside A; C, three levels high, may not go into B.
    expect(moveByKey(nodes, 2, "in")).toEqual({ id: 2, parent: 1, before: null });
    expect(moveByKey(nodes, 3, "in")).toBeUndefined();
    // Alt+Up on the first sibling and Alt+Left at the top do nothing.
    expect(moveByKey(nodes, 1, "up")).toBeUndefined();
    expect(moveByKey(nodes, 1, "out")).toBeUndefined();
    // C holds two levels below it: into B would make it four deep.
    expect(moveByKey(buildTree([c(2, null), c(21, 2), c(3, null), c(31, 3), c(32, 31)]), 3, "in")).toBeUndefined();
  });

  it("names the landing place of a drag", () => {
    const rows = flattenTree(nodes);
    const at = (id: number) => rows.findIndex((row) => row.item.id === id);
    const into = dropPlace(nodes, rows, 2, at(1), "middle")!;
    expect(dropHint(nodes, 2, into)).toBe(translate("sidebar.dropInto", { name: "A" }));
    const first = dropPlace(nodes, rows, 2, at(1), "bottom")!;
    expect(first).toMatchObject({ parent: 1, before: 11 });
    expect(dropHint(nodes, 2, first)).toBe(translate("sidebar.dropIntoFirst", { name: "A" }));
    const afterA1 = dropPlace(nodes, rows, 2, at(11), "bottom")!;
    expect(dropHint(nodes, 2, afterA1)).toBe(translate("sidebar.dropIntoAfter", { name: "A", after: "A1" }));
    const top = dropPlace(nodes, rows, 2, at(1), "top")!;
    expect(dropHint(nodes, 2, top)).toBe(translate("sidebar.dropTopFirst"));
    const afterC = dropPlace(nodes, flattenTree(nodes, new Set([3])), 1, 4, "bottom")!;
    expect(dropHint(nodes, 1, afterC)).toBe(translate("sidebar.dropTopAfter", { after: "C" }));
    // Onto its own child, or too deep: no target at all.
    expect(dropPlace(nodes, rows, 3, at(31), "middle")).toBeUndefined();
    expect(dropPlace(nodes, rows, 3, at(11), "middle")).toBeUndefined();
  });

  it("keeps only known collections in the stored folding", () => {
    storeFolded(new Set([1, 99]), list);
    expect([...readFolded()]).toEqual([1]);
    localStorage.setItem("noraltac.sidebar.collections.folded", "not json");
    expect(readFolded().size).toBe(0);
    localStorage.setItem("noraltac.sidebar.collections.folded", '[3,"4",null]');
    expect([...readFolded()]).toEqual([3]);
  });
});

describe("the style picker", () => {
  it("keeps the other half of the style only when it is valid", () => {
    expect(styleWithColour({ color: "blue", icon: "rocket" }, "green")).toEqual({ color: "green", icon: "rocket" });
    expect(styleWithColour({ color: "blue", icon: "not-an-icon" }, "green")).toEqual({ color: "green", icon: null });
    expect(styleWithColour({ color: null, icon: "🚀" }, "ochre")).toEqual({ color: "ochre", icon: "🚀" });
    expect(styleWithIcon({ color: "#ff0000", icon: null }, "star")).toEqual({ color: null, icon: "star" });
    expect(styleWithIcon({ color: "lilac", icon: "folder" }, "star")).toEqual({ color: "lilac", icon: "star" });
  });

  it("takes the last new emoji typed, and removes it when the field is emptied", () => {
    expect(styleFromEmojiText({ color: "blue", icon: "🚀" }, "🚀🌿")).toEqual({ color: "blue", icon: "🌿" });
    expect(styleFromEmojiText({ color: "blue", icon: "🌿" }, "🚀🌿")).toEqual({ color: "blue", icon: "🚀" });
    expect(styleFromEmojiText({ color: "blue", icon: "🚀" }, "")).toEqual({ color: "blue", icon: null });
    expect(styleFromEmojiText({ color: "blue", icon: "star" }, "")).toBeUndefined();
    expect(styleFromEmojiText({ color: "blue", icon: null }, "abc")).toBeUndefined();
  });
});
