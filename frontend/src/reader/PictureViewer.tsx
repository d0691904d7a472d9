// The picture viewer: a full-window dialog for a picture of an article. It fits the picture to
// the window, zooms and pans it by wheel, pinch, double click or keys, and closes back to the
// picture's place.

import { ExternalLink, Minus, Plus, X } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type PointerEvent as ReactPointerEvent } from "react";
import { commands } from "../api/api";
import { translate } from "../i18n/i18n";
import { setPictureViewer, type PictureRequest } from "./ReaderFrame";
import { LINK_ADDRESS, PICTURE_LINK_MARK } from "./pictures";
import {
  availableBox,
  cardOf,
  clampView,
  doubleClickView,
  fittedBox,
  isNarrowViewer,
  maxZoom,
  pinchFactor,
  shadeOpacity,
  swipeCloses,
  wheelKind,
  zoomAt,
  zoomPercent,
  type Size,
  type View,
} from "./viewerGeometry";

const reducedMotion = () => typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
const FIT: View = { x: 0, y: 0, scale: 1 };

function useWindowSize(): Size {
  const [size, setSize] = useState<Size>({ width: window.innerWidth, height: window.innerHeight });
  useEffect(() => {
    const resize = () => setSize({ width: window.innerWidth, height: window.innerHeight });
    window.addEventListener("resize", resize);
    return () => window.removeEventListener("resize", resize);
  }, []);
  return size;
}

// Where the picture sits in this window (it may be inside the reader frame).
function placeOf(img: HTMLImageElement): DOMRect | null {
  if (!img.isConnected) return null;
  const rect = img.getBoundingClientRect();
  const frame = img.ownerDocument.defaultView?.frameElement as HTMLElement | null | undefined;
  const offset = frame && frame.ownerDocument === document ? frame.getBoundingClientRect() : null;
  const place = new DOMRect(rect.left + (offset?.left ?? 0), rect.top + (offset?.top ?? 0), rect.width, rect.height);
  const visible = place.width > 0 && place.bottom > 0 && place.right > 0 && place.top < window.innerHeight && place.left < window.innerWidth && !img.closest("[hidden]");
  return visible ? place : null;
}

interface Open {
  request: PictureRequest;
  focus: HTMLElement | null;
  key: number;
}

// Mounted once in the window: every reader frame opens its pictures here.
export function PictureViewerHost() {
  const [open, setOpen] = useState<Open | null>(null);
  const count = useRef(0);
  useEffect(() => {
    setPictureViewer((request, fallback) => {
      // The picture, or the link of the frame's own that stands for it where the frame hears
      // nothing.
      const active = request.img.ownerDocument.activeElement as HTMLElement | null;
      const standsFor = !!active && (active.hasAttribute(PICTURE_LINK_MARK) || active.hasAttribute(LINK_ADDRESS)) && active.contains(request.img);
      const inFrame = active === request.img || standsFor ? active : null;
      const here = document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null;
      setOpen({ request, focus: inFrame ?? here ?? fallback, key: ++count.current });
    });
    return () => setPictureViewer(null);
  }, []);
  if (!open) return null;
  return (
    <PictureViewer
      key={open.key}
      request={open.request}
      onClosed={() => {
        setOpen(null);
        const target = open.focus;
        if (target && target.isConnected) target.focus({ preventScroll: true });
      }}
    />
  );
}

type Motion = "none" | "open" | "close" | "glide" | "quick";

export function PictureViewer({ request, onClosed }: { request: PictureRequest; onClosed: () => void }) {
  const { img, info, caption } = request;
  const window_ = useWindowSize();
  const dialog = useRef<HTMLDialogElement>(null);
  const closeButton = useRef<HTMLButtonElement>(null);
  const [source, setSource] = useState(info.shown);
  const [natural, setNatural] = useState<Size>({ width: img.naturalWidth, height: img.naturalHeight });
  const pageWidth = useRef(img.getBoundingClientRect().width).current;
  const [view, setView] = useState<View>(FIT);
  const [motion, setMotion] = useState<Motion>("open");
  const [card, setCard] = useState({ x: 0, y: 0, scale: 1, opacity: 0, visible: false });
  const [shade, setShade] = useState(0);
  const closing = useRef(false);
  const reduce = reducedMotion();

  const narrow = isNarrowViewer(window_);
  const largest = Math.max(img.naturalWidth, info.largeWidth ?? 0, pageWidth);
  const box = fittedBox(natural, availableBox(window_), Math.max(largest, natural.width));
  const max = maxZoom(box, Math.max(largest, natural.width));
  const layout = cardOf(box, window_, caption !== null);
  const label = caption ?? (img.getAttribute("alt")?.trim() || translate("viewer.label"));

  // A larger picture loads in the background and takes over once it is there.
  useEffect(() => {
    if (!info.large) return;
    const large = new Image();
    large.referrerPolicy = "no-referrer";
    large.decoding = "async";
    large.onload = () => {
      if (closing.current || large.naturalWidth === 0) return;
      setNatural({ width: large.naturalWidth, height: large.naturalHeight });
      setSource(info.large!);
    };
    large.src = info.large;
    return () => {
      large.onload = null;
    };
  }, [info.large]);

  // The card starts at the picture's place and moves to its own in the next frame.
  const fromPicture = useCallback(() => {
    const place = placeOf(img);
    if (!place || box.width === 0) return null;
    const scale = Math.min(1, Math.max(place.width / box.width, place.height / box.height));
    const centreX = layout.left + layout.width / 2;
    const centreY = layout.top + layout.paddingTop + box.height / 2;
    return { x: place.left + place.width / 2 - centreX, y: place.top + place.height / 2 - centreY, scale };
  }, [img, box.width, box.height, layout.left, layout.width, layout.top, layout.paddingTop]);

  useLayoutEffect(() => {
    const element = dialog.current;
    if (element && !element.open) element.showModal();
    closeButton.current?.focus();
    const start = reduce ? null : fromPicture();
    setCard({ x: start?.x ?? 0, y: start?.y ?? 0, scale: start?.scale ?? 1, opacity: 0, visible: true });
    const frame = requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        setCard({ x: 0, y: 0, scale: 1, opacity: 1, visible: true });
        setShade(1);
      }),
    );
    return () => cancelAnimationFrame(frame);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const close = useCallback(() => {
    if (closing.current) return;
    closing.current = true;
    setMotion("close");
    const back = reduce ? null : fromPicture();
    setCard(back ? { ...back, opacity: 0, visible: true } : { x: 0, y: 0, scale: reduce ? 1 : 0.94, opacity: 0, visible: true });
    setShade(0);
    window.setTimeout(() => {
      dialog.current?.close();
      onClosed();
    }, reduce ? 120 : 200);
  }, [fromPicture, onClosed, reduce]);

  const apply = (next: View, how: Motion) => {
    setMotion(how);
    setView(clampView(next, box, max));
  };
  const centre = { x: 0, y: 0 };
  const pointOf = (clientX: number, clientY: number) => ({
    x: clientX - (layout.left + layout.width / 2),
    y: clientY - (layout.top + layout.paddingTop + box.height / 2),
  });

  // ---- Wheel ----
  const lastPinch = useRef(0);
  const gesture = useRef<{ last: number; zooming: boolean }>({ last: 0, zooming: false });
  const onWheel = (event: WheelEvent) => {
    event.preventDefault();
    const now = performance.now();
    const kind = wheelKind(event);
    const point = pointOf(event.clientX, event.clientY);
    if (kind === "pinch") {
      lastPinch.current = now;
      apply(zoomAt(view, view.scale * pinchFactor(event.deltaY, event.deltaMode), point, box, max), "none");
      return;
    }
    if (now - lastPinch.current < 300) return;
    if (kind === "mouse") {
      apply(zoomAt(view, view.scale * (event.deltaY < 0 ? 1.25 : 0.8), point, box, max), "quick");
      return;
    }
    const quiet = now - gesture.current.last > 200;
    gesture.current.last = now;
    if (quiet) gesture.current.zooming = view.scale === 1 && event.deltaX === 0;
    if (gesture.current.zooming) apply(zoomAt(view, view.scale * Math.exp(-event.deltaY * 0.0025), point, box, max), "none");
    else apply({ ...view, x: view.x - event.deltaX, y: view.y - event.deltaY }, "none");
  };
  const stage = useRef<HTMLDivElement>(null);
  const wheelRef = useRef(onWheel);
  wheelRef.current = onWheel;
  useEffect(() => {
    const element = stage.current;
    if (!element) return;
    const listener = (event: WheelEvent) => wheelRef.current(event);
    element.addEventListener("wheel", listener, { passive: false });
    return () => element.removeEventListener("wheel", listener);
  }, []);

  // ---- Pointers ----
  const pointers = useRef(new Map<number, { x: number; y: number; type: string }>());
  const drag = useRef<{ zone: "picture" | "card" | "beside"; startX: number; startY: number; startView: View; moved: boolean; at: number; pinch: number | null } | null>(null);
  const lastTap = useRef<{ at: number; x: number; y: number } | null>(null);
  const [dragY, setDragY] = useState(0);

  const zoneOf = (target: EventTarget) => {
    const element = target as Element;
    if (element.closest(".nt-viewer-stage")) return "picture" as const;
    if (element.closest(".nt-viewer-card")) return "card" as const;
    return "beside" as const;
  };

  const onPointerDown = (event: ReactPointerEvent) => {
    if (event.pointerType === "mouse" && event.button !== 0) return;
    if ((event.target as Element).closest("button")) return;
    pointers.current.set(event.pointerId, { x: event.clientX, y: event.clientY, type: event.pointerType });
    if (pointers.current.size === 1) {
      drag.current = { zone: zoneOf(event.target), startX: event.clientX, startY: event.clientY, startView: view, moved: false, at: performance.now(), pinch: null };
    } else if (pointers.current.size === 2 && drag.current?.zone === "picture") {
      const [a, b] = [...pointers.current.values()];
      drag.current.pinch = Math.hypot(a!.x - b!.x, a!.y - b!.y);
      drag.current.startView = view;
    }
    (event.currentTarget as Element).setPointerCapture?.(event.pointerId);
  };

  const onPointerMove = (event: ReactPointerEvent) => {
    const known = pointers.current.get(event.pointerId);
    const state = drag.current;
    if (!known || !state) return;
    known.x = event.clientX;
    known.y = event.clientY;
    if (state.pinch !== null && pointers.current.size === 2) {
      const [a, b] = [...pointers.current.values()];
      const distance = Math.hypot(a!.x - b!.x, a!.y - b!.y);
      const middle = pointOf((a!.x + b!.x) / 2, (a!.y + b!.y) / 2);
      apply(zoomAt(state.startView, (state.startView.scale * distance) / state.pinch, middle, box, max), "none");
      return;
    }
    const dx = event.clientX - state.startX;
    const dy = event.clientY - state.startY;
    if (!state.moved && Math.hypot(dx, dy) < 6) return;
    state.moved = true;
    if (state.zone !== "picture") return;
    if (state.startView.scale > 1) apply({ ...state.startView, x: state.startView.x + dx, y: state.startView.y + dy }, "none");
    else if (event.pointerType !== "mouse") {
      setDragY(dy);
      setShade(shadeOpacity(dy, window_.height));
    }
  };

  const onPointerUp = (event: ReactPointerEvent) => {
    const state = drag.current;
    pointers.current.delete(event.pointerId);
    if (!state || pointers.current.size > 0) return;
    drag.current = null;
    const dy = event.clientY - state.startY;
    if (dragY !== 0) {
      const speed = Math.abs(dy) / Math.max(1, performance.now() - state.at);
      setDragY(0);
      if (swipeCloses(dy, window_.height, speed)) close();
      else {
        setMotion("glide");
        setShade(1);
      }
      return;
    }
    if (state.moved) return;
    if (state.zone === "beside") return close();
    if (state.zone !== "picture") return;
    const now = performance.now();
    const tap = lastTap.current;
    if (tap && now - tap.at <= 300 && Math.hypot(event.clientX - tap.x, event.clientY - tap.y) <= 30) {
      lastTap.current = null;
      apply(doubleClickView(view, pointOf(event.clientX, event.clientY), box, max), "quick");
    } else lastTap.current = { at: now, x: event.clientX, y: event.clientY };
  };

  // ---- Keys ----
  const onKeyDown = (event: ReactKeyboardEvent) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      close();
      return;
    }
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    const pan = { ArrowLeft: [60, 0], ArrowRight: [-60, 0], ArrowUp: [0, 60], ArrowDown: [0, -60] }[event.key];
    if (event.key === "+" || event.key === "=") apply(zoomAt(view, view.scale * 1.5, centre, box, max), "quick");
    else if (event.key === "-") apply(zoomAt(view, view.scale / 1.5, centre, box, max), "quick");
    else if (event.key === "0") apply(FIT, "quick");
    else if (pan && view.scale > 1) apply({ ...view, x: view.x + pan[0]!, y: view.y + pan[1]! }, "quick");
    else return;
    event.preventDefault();
    event.stopPropagation();
  };

  const percent = zoomPercent(box, view.scale, natural.width);
  const captionLine = caption ? (
    <p className="nt-viewer-caption" dir="auto">
      {caption}
    </p>
  ) : null;
  return (
    <dialog
      ref={dialog}
      className="nt-viewer"
      aria-label={label}
      data-motion={motion}
      data-reduced={reduce ? "" : undefined}
      onCancel={(event) => {
        event.preventDefault();
        close();
      }}
      onKeyDown={onKeyDown}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={onPointerUp}
    >
      <div className="nt-viewer-shade" style={{ opacity: shade }} />
      <div
        className="nt-viewer-card"
        data-narrow={narrow ? "" : undefined}
        style={{
          left: layout.left,
          top: layout.top,
          width: layout.width,
          height: layout.height,
          paddingTop: layout.paddingTop,
          opacity: card.opacity,
          transform: `translate(${card.x}px, ${card.y + dragY}px) scale(${card.scale})`,
        }}
      >
        <div ref={stage} className="nt-viewer-stage" style={{ width: box.width, height: box.height }}>
          <img
            className="nt-viewer-picture"
            src={source}
            alt={img.getAttribute("alt") ?? ""}
            referrerPolicy="no-referrer"
            draggable={false}
            style={{ width: box.width, height: box.height, transform: `translate(${view.x}px, ${view.y}px) scale(${view.scale})` }}
          />
        </div>
        {narrow && captionLine}
        <div className="nt-viewer-bar">
          {!narrow && captionLine}
          <span className="nt-viewer-spacer" />
          {info.link && (
            <button type="button" className="nt-viewer-button" onClick={() => void commands.openUrlExternal(info.link!).catch((error: unknown) => console.error(error))}>
              <ExternalLink size={14} aria-hidden="true" />
              {translate("viewer.openLink")}
            </button>
          )}
          <div className="nt-viewer-zoom" role="group">
            <button type="button" className="nt-viewer-icon" aria-label={translate("viewer.zoomOut")} title={translate("viewer.zoomOut")} disabled={view.scale <= 1} onClick={() => apply(zoomAt(view, view.scale / 1.5, centre, box, max), "quick")}>
              <Minus size={14} aria-hidden="true" />
            </button>
            <button type="button" className="nt-viewer-level" title={translate("viewer.fit")} aria-label={`${translate("viewer.zoom", { percent })}, ${translate("viewer.fit")}`} onClick={() => apply(FIT, "quick")}>
              {translate("viewer.zoom", { percent })}
            </button>
            <button type="button" className="nt-viewer-icon" aria-label={translate("viewer.zoomIn")} title={translate("viewer.zoomIn")} disabled={view.scale >= max} onClick={() => apply(zoomAt(view, view.scale * 1.5, centre, box, max), "quick")}>
              <Plus size={14} aria-hidden="true" />
            </button>
          </div>
          <button ref={closeButton} type="button" className="nt-viewer-icon" aria-label={translate("viewer.close")} title={translate("viewer.close")} onClick={close}>
            <X size={16} aria-hidden="true" />
          </button>
        </div>
      </div>
    </dialog>
  );
}
