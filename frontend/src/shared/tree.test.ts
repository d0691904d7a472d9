import { describe, expect, it } from "vitest";
import { applyMoveLocally, buildTree, canAddChild, canMoveUnder, collectionColour, collectionListOrder, collectionsInView, dropPlace, findNode, flattenTree, moveByKey, pathPrefix, positionInfo, searchTree, treeHeight, type Collection } from "./tree";

const c = (id: number, parent_id: number | null, name = `C${id}`, extra: Partial<Collection> = {}): Collection => ({ id, name, parent_id, count: 1, ...extra });

describe("the collection tree", () => {
  it("puts collections with a missing parent or a loop at the top", () => {
    const tree = buildTree([c(1, null), c(2, 99), c(3, 4), c(4, 3), c(5, 1), c(6, 5)]);
    expect(tree.map((n) => n.item.id)).toEqual([1, 2, 3, 4]);
    const one = findNode(tree, 1)!;
    expect([one.total, treeHeight(one), findNode(tree, 6)!.depth]).toEqual([3, 3, 2]);
    expect(pathPrefix(tree, 6)).toBe("C1 › C5 › ");
    expect(flattenTree(tree, new Set([1])).map((n) => n.item.id)).toEqual([1, 2, 3, 4]);
  });

  it("lets collections nest three levels and no deeper", () => {
    // 1 > 2 (depth 1); 3 > 4 (a top collection with one child level).
    const tree = buildTree([c(1, null), c(2, 1), c(3, null), c(4, 3), c(5, null), c(7, 2)]);
    expect(canMoveUnder(tree, 3, 2)).toBe(false); // 2 + 2 = 4 > 3
    expect(canMoveUnder(tree, 3, 1)).toBe(true);
    expect(canMoveUnder(tree, 1, 7)).toBe(false); // into its own subtree
    expect(canMoveUnder(tree, 5, 2)).toBe(true);
    expect(canAddChild(findNode(tree, 2)!)).toBe(true);
    expect(canAddChild(findNode(tree, 7)!)).toBe(false);
    // An older library deeper than the rule may move as long as it gets no deeper.
    const deep = buildTree([c(1, null), c(2, 1), c(3, 2), c(4, 3), c(5, null), c(6, 5), c(8, 6)]);
    expect(canMoveUnder(deep, 4, 6)).toBe(true);
    expect(canMoveUnder(deep, 3, 8)).toBe(false);
  });

  it("moves by keys", () => {
    const tree = buildTree([c(1, null), c(2, null), c(3, null), c(4, 3)]);
    expect(moveByKey(tree, 1, "up")).toBeUndefined();
    expect(moveByKey(tree, 2, "up")).toEqual({ id: 2, parent: null, before: 1 });
    expect(moveByKey(tree, 2, "down")).toEqual({ id: 2, parent: null, before: null });
    expect(moveByKey(tree, 1, "down")).toEqual({ id: 1, parent: null, before: 3 });
    expect(moveByKey(tree, 3, "down")).toBeUndefined();
    expect(moveByKey(tree, 2, "in")).toEqual({ id: 2, parent: 1, before: null });
    expect(moveByKey(tree, 4, "out")).toEqual({ id: 4, parent: null, before: null });
    expect(moveByKey(tree, 1, "out")).toBeUndefined();
    expect(positionInfo(tree, 2)).toEqual({ parent: null, position: 2, count: 3 });
  });

  it("finds drop places and refuses the present one", () => {
    const collections = [c(1, null), c(2, 1), c(3, null), c(4, null)];
    const tree = buildTree(collections);
    const open = flattenTree(tree);
    const folded = flattenTree(tree, new Set([1]));
    // 3 right after its folded previous sibling 1: the bottom of 1 is where it stands.
    expect(dropPlace(tree, folded, 3, 0, "bottom")).toBeUndefined();
    // With 1's children shown, its bottom zone means first inside it.
    expect(dropPlace(tree, open, 3, 0, "bottom")).toEqual({ parent: 1, before: 2, row: 0, edge: "into", depth: 1 });
    expect(dropPlace(tree, open, 4, 0, "top")).toEqual({ parent: null, before: 1, row: 0, edge: "before", depth: 0 });
    expect(dropPlace(tree, open, 4, 1, "middle")).toEqual({ parent: 2, before: null, row: 1, edge: "into", depth: 2 });
    expect(dropPlace(tree, open, 1, 1, "middle")).toBeUndefined(); // inside itself
    expect(dropPlace(tree, open, 4, 2, "bottom")).toBeUndefined(); // after 3: where it is
  });

  it("applies a move before the answer and lists the view's collections", () => {
    const collections = [c(1, null), c(2, null), c(3, 1), c(4, 1)];
    expect(applyMoveLocally(collections, { id: 2, parent: 1, before: 4 }).map((x) => [x.id, x.parent_id])).toEqual([[1, null], [3, 1], [2, 1], [4, 1]]);
    expect(applyMoveLocally(collections, { id: 2, parent: 1, before: null }).map((x) => x.id)).toEqual([1, 3, 4, 2]);
    const tree = buildTree(collections);
    expect(collectionsInView(tree, 1, false)).toEqual([1, 3, 4]);
    expect(collectionsInView(tree, 1, true)).toEqual([1]);
    expect(collectionsInView(tree, 99, false)).toEqual([99]);
    expect(searchTree(tree, "  c3 ").map((n) => n.item.id)).toEqual([3]);
    expect(searchTree(tree, "   ")).toEqual([]);
  });

  it("orders and colours collections", () => {
    const list = [c(1, null, "Item 10"), c(2, null, "Item 9"), c(3, null, "Z", { position: "b" }), c(4, null, "A", { position: "a" })];
    expect(collectionListOrder(list).map((x) => x.id)).toEqual([4, 3, 2, 1]);
    expect(collectionColour({ id: 6, color: null })).toBe("terracotta");
    expect(collectionColour({ id: 0, color: null })).toBe("lilac");
    expect(collectionColour({ id: 2, color: "purple" })).toBe("green");
    expect(collectionColour({ id: 2, color: "blue" })).toBe("blue");
    expect(collectionColour({ id: -3, color: null })).toBe("ochre");
  });
});
