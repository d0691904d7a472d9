import { describe, expect, it } from "vitest";
import {
  availableBox,
  cardOf,
  clampView,
  doubleClickView,
  fittedBox,
  maxZoom,
  pinchFactor,
  shadeOpacity,
  swipeCloses,
  wheelKind,
  zoomAt,
  zoomPercent,
} from "./viewerGeometry";

const LARGE = { width: 1600, height: 1000 };

describe("picture viewer geometry", () => {
  it.each([
    [{ width: 1600, height: 1000 }, { width: 1600 - 2 * 288, height: 1000 - 2 * 150 - 80 }],
    [{ width: 800, height: 600 }, { width: 800 - 2 * 144, height: 600 - 2 * 90 - 80 }],
    [{ width: 700, height: 200 }, { width: 700 - 2 * 126, height: 200 - 64 - 80 }],
    [{ width: 600, height: 800 }, { width: 552, height: 480 }],
  ])("window %j leaves %j", (window, box) => {
    const got = availableBox(window);
    expect(got.width).toBeCloseTo(box.width);
    expect(got.height).toBeCloseTo(box.height);
  });

  it("fits a 4000-pixel picture and zooms it at least 4 and at most 10 times", () => {
    const natural = { width: 4000, height: 3000 };
    const box = fittedBox(natural, availableBox(LARGE), 4000);
    expect(box.width).toBeCloseTo(620 * (4 / 3));
    expect(box.height).toBeCloseTo(620);
    const max = maxZoom(box, 4000);
    expect(max).toBeGreaterThanOrEqual(4);
    expect(max).toBeLessThanOrEqual(10);
    expect(max).toBeCloseTo(Math.min(10, (2 * 4000) / box.width));
    expect(maxZoom({ width: 100, height: 10 }, 40_000)).toBe(10);
    expect(maxZoom({ width: 0, height: 0 }, 4000)).toBe(1);
    expect(zoomPercent(box, 1, 4000)).toBe(21);
  });

  it("shows a 200-pixel picture at its own size: 100%", () => {
    const box = fittedBox({ width: 200, height: 150 }, availableBox(LARGE), 200);
    expect(box).toEqual({ width: 200, height: 150 });
    expect(zoomPercent(box, 1, 200)).toBe(100);
    expect(maxZoom(box, 200)).toBe(4);
    // A larger source known from the page lets the box grow to it.
    expect(fittedBox({ width: 200, height: 150 }, availableBox(LARGE), 600).width).toBeCloseTo(600);
  });

  it.each([
    [{ width: 200, height: 150 }, LARGE, false, { width: 340, height: 12 + 150 + 12 + 32 + 12 }],
    [{ width: 500, height: 300 }, LARGE, true, { width: 524, height: 12 + 300 + 56 }],
    [{ width: 300, height: 200 }, { width: 400, height: 800 }, true, { width: 324, height: 20 + 200 + 12 + 44 + 44 }],
  ])("card around %j in %j", (box, window, caption, size) => {
    const card = cardOf(box, window, caption);
    expect({ width: card.width, height: card.height }).toEqual(size);
    expect(card.left).toBeCloseTo((window.width - size.width) / 2);
  });

  it("double click zooms to 2.5 at the point, or the maximum when lower, and back to fit", () => {
    const box = { width: 800, height: 600 };
    const zoomed = doubleClickView({ x: 0, y: 0, scale: 1 }, { x: 100, y: -50 }, box, 4);
    expect(zoomed.scale).toBe(2.5);
    expect(zoomed.x).toBeCloseTo(100 - 100 * 2.5);
    expect(zoomed.y).toBeCloseTo(-50 + 50 * 2.5);
    expect(doubleClickView({ x: 0, y: 0, scale: 1 }, { x: 0, y: 0 }, box, 2).scale).toBe(2);
    expect(doubleClickView(zoomed, { x: 0, y: 0 }, box, 4)).toEqual({ x: 0, y: 0, scale: 1 });
  });

  it("keeps the zoomed picture inside its box", () => {
    const box = { width: 400, height: 300 };
    expect(clampView({ x: 500, y: -500, scale: 2 }, box, 4)).toEqual({ x: 200, y: -150, scale: 2 });
    expect(clampView({ x: 50, y: 50, scale: 0.5 }, box, 4)).toEqual({ x: 0, y: 0, scale: 1 });
    expect(clampView({ x: 0, y: 0, scale: 40 }, box, 4).scale).toBe(4);
    const at = zoomAt({ x: 0, y: 0, scale: 1 }, 1.25, { x: 100, y: 0 }, box, 4);
    expect(at.x).toBeCloseTo(-25);
  });

  it.each([
    [150, 700, 0, true],
    [126, 700, 0, false],
    [127, 700, 0, true],
    [150, 1000, 0, true],
    [139, 1000, 0, false],
    [20, 700, 0.7, true],
  ])("a swipe of %i px on a %i px window at %f px/ms closes: %s", (dy, height, speed, closes) => expect(swipeCloses(dy, height, speed)).toBe(closes));

  it("dims the shade with the drag, never below 0.2", () => {
    expect(shadeOpacity(0, 700)).toBe(1);
    expect(shadeOpacity(210, 700)).toBeCloseTo(0.5);
    expect(shadeOpacity(700, 700)).toBe(0.2);
  });

  it.each([
    [{ ctrlKey: true, deltaMode: 0, deltaY: 3.5 }, "pinch"],
    [{ ctrlKey: false, deltaMode: 1, deltaY: 3 }, "mouse"],
    [{ ctrlKey: false, deltaMode: 0, deltaY: 100 }, "mouse"],
    [{ ctrlKey: false, deltaMode: 0, deltaY: 4.2 }, "touchpad"],
    [{ ctrlKey: false, deltaMode: 0, deltaY: 12 }, "touchpad"],
  ])("wheel %j is a %s", (event, kind) => expect(wheelKind(event)).toBe(kind));

  it("pinches by e to the power of the delta", () => {
    expect(pinchFactor(-10, 0)).toBeCloseTo(Math.E ** 0.1);
    expect(pinchFactor(1, 1)).toBeCloseTo(Math.E ** -0.4);
  });
});
