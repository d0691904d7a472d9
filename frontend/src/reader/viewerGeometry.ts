// The picture viewer's geometry: where the picture may go in the window, its fitted box and
// card, how far it zooms, and how a zoomed view stays inside its box.

export interface Size {
  width: number;
  height: number;
}

export interface View {
  x: number;
  y: number;
  scale: number;
}

export const NARROW_VIEWER = 640;

export function isNarrowViewer(window: Size): boolean {
  return window.width < NARROW_VIEWER;
}

export function availableBox(window: Size): Size {
  if (isNarrowViewer(window)) return { width: Math.max(0, window.width - 48), height: Math.max(0, window.height * 0.6) };
  const side = Math.max(48, window.width * 0.18);
  const edge = Math.max(32, window.height * 0.15);
  return { width: Math.max(0, window.width - 2 * side), height: Math.max(0, window.height - 2 * edge - 80) };
}

// The picture's natural size scaled to fit, never beyond its best known width.
export function fittedBox(natural: Size, available: Size, largestKnownWidth: number): Size {
  if (natural.width <= 0 || natural.height <= 0) return { width: 0, height: 0 };
  const scale = Math.min(available.width / natural.width, available.height / natural.height, Math.max(largestKnownWidth, natural.width) / natural.width);
  return { width: natural.width * scale, height: natural.height * scale };
}

export interface Card {
  left: number;
  top: number;
  width: number;
  height: number;
  paddingTop: number;
}

export function cardOf(box: Size, window: Size, caption: boolean): Card {
  const narrow = isNarrowViewer(window);
  const paddingTop = narrow ? 20 : 12;
  const width = Math.max(box.width + 24, narrow ? 0 : 340);
  const height = paddingTop + box.height + 12 + (narrow && caption ? 44 : 0) + 32 + 12;
  return { left: (window.width - width) / 2, top: (window.height - height) / 2, width, height, paddingTop };
}

export function maxZoom(box: Size, naturalWidth: number): number {
  if (box.width <= 0) return 1;
  return Math.min(10, Math.max(4, (2 * naturalWidth) / box.width));
}

// Scale between 1 and the maximum; on each axis no empty space beside a picture larger than
// its box, and no offset for one that fits.
export function clampView(view: View, box: Size, max: number): View {
  const scale = Math.min(max, Math.max(1, view.scale));
  const axis = (offset: number, length: number) => {
    const room = (length * scale - length) / 2;
    return room <= 0 ? 0 : Math.max(-room, Math.min(room, offset));
  };
  return { scale, x: axis(view.x, box.width), y: axis(view.y, box.height) };
}

// Zooms to `scale` keeping the point (relative to the box's centre) under the pointer.
export function zoomAt(view: View, scale: number, point: { x: number; y: number }, box: Size, max: number): View {
  const next = Math.min(max, Math.max(1, scale));
  const ratio = next / view.scale;
  return clampView({ scale: next, x: point.x - (point.x - view.x) * ratio, y: point.y - (point.y - view.y) * ratio }, box, max);
}

export function doubleClickView(view: View, point: { x: number; y: number }, box: Size, max: number): View {
  if (view.scale > 1) return { x: 0, y: 0, scale: 1 };
  return zoomAt(view, Math.min(max, 2.5), point, box, max);
}

export function swipeCloses(dy: number, windowHeight: number, speed: number): boolean {
  return Math.abs(dy) > Math.min(140, windowHeight * 0.18) || speed > 0.6;
}

export function shadeOpacity(dy: number, windowHeight: number): number {
  return Math.max(0.2, 1 - Math.abs(dy) / (0.6 * windowHeight));
}

// The zoom level as a share of the picture's natural size.
export function zoomPercent(box: Size, scale: number, naturalWidth: number): number {
  if (naturalWidth <= 0) return 100;
  return Math.round(((box.width * scale) / naturalWidth) * 100);
}

export type WheelKind = "pinch" | "mouse" | "touchpad";

export function wheelKind(event: { ctrlKey: boolean; deltaMode: number; deltaY: number }): WheelKind {
  if (event.ctrlKey) return "pinch";
  if (event.deltaMode === 1 || (Number.isInteger(event.deltaY) && Math.abs(event.deltaY) >= 50)) return "mouse";
  return "touchpad";
}

export function pinchFactor(deltaY: number, deltaMode: number): number {
  return Math.exp(-(deltaMode === 1 ? deltaY * 40 : deltaY) * 0.01);
}
