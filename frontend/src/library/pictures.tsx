// Pictures of bookmarks: the copy in the native picture cache first, the web address next,
// and a cover drawn from the link itself when neither gives a picture.

import { useEffect, useMemo, useState, useSyncExternalStore, type PointerEvent as ReactPointerEvent } from "react";
import { Folder, Code, Palette, BookOpen, Briefcase, House, Heart, Star, Bookmark as BookmarkIcon, Music, Film, Camera, Gamepad2, Plane, MapPin, ShoppingCart, Utensils, Coffee, Dumbbell, GraduationCap, FlaskConical, Cpu, Wrench, Newspaper, Globe, Lightbulb, PenTool, Rocket, Leaf, PawPrint, Car, Wallet, ChartLine, Calendar, Users, Gift, Bot, Terminal, Cloud, Sun, type LucideIcon } from "lucide-react";
import { bridgePresent, platform } from "../api/api";
import { collectionColour, type Collection } from "../shared/tree";
import { isEmoji } from "../shared/view";
import type { Bookmark } from "./types";

// ---- Where cached pictures are asked for ---------------------------------------------------------

// The one place the page learns the picture cache's address: the window answers the `ntimg`
// scheme itself; a page served by the test host asks its own origin, which hands the request
// to the same picture handler.
export function pictureBase(): string {
  return typeof window !== "undefined" && window.__NORAL_TRANSPORT__ !== undefined ? "/ntimg/" : "ntimg://app/";
}

export type PictureKind = "bookmark-image" | "bookmark-icon" | "post-thumb" | "feed-icon";

const KIND_PATH: Record<PictureKind, (id: string) => string> = {
  "bookmark-image": (id) => `b/${id}/image`,
  "bookmark-icon": (id) => `b/${id}/icon`,
  "post-thumb": (id) => `p/${id}/thumb`,
  "feed-icon": (id) => `f/${id}/icon`,
};

const CLEANED: ReadonlySet<PictureKind> = new Set(["post-thumb", "feed-icon"]);
const DATA_PICTURE = /^data:image\/(png|jpeg|gif|webp|avif|svg\+xml)[;,]/i;

export function cleanWebAddress(address: string | null | undefined): string | null {
  if (!address) return null;
  if (DATA_PICTURE.test(address)) return address;
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  if (url.protocol === "http:") url.protocol = "https:";
  return url.protocol === "https:" ? url.href : null;
}

export function fnv1aHex(text: string): string {
  let hash = 2166136261;
  for (const byte of new TextEncoder().encode(text)) {
    hash ^= byte;
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash.toString(16).padStart(8, "0");
}

function fnv1aUnits(text: string): number {
  let hash = 2166136261;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash;
}

const validId = (id: number | string | null | undefined): id is number | string =>
  (typeof id === "number" && Number.isInteger(id) && id > 0) || (typeof id === "string" && id !== "");

export function cachedPictureAddress(kind: PictureKind, id: number | string | null | undefined, web: string | null | undefined, inShell = bridgePresent): string | null {
  const address = CLEANED.has(kind) ? cleanWebAddress(web) : web ?? null;
  if (!address) return null;
  if (!inShell || !validId(id) || address.startsWith("data:")) return address;
  return `${pictureBase()}${KIND_PATH[kind](String(id))}?v=${fnv1aHex(address)}`;
}

export function plainCachedPictureAddress(kind: PictureKind, id: number | string | null | undefined, inShell = bridgePresent): string | null {
  if (!inShell || !validId(id)) return null;
  return `${pictureBase()}${KIND_PATH[kind](String(id))}`;
}

// ---- Choosing between the sources ------------------------------------------------------------------

let onlineCount = 0;
const onlineListeners = new Set<() => void>();
const bumpOnline = () => {
  onlineCount += 1;
  for (const listener of [...onlineListeners]) listener();
};
function subscribeOnline(listener: () => void) {
  if (onlineListeners.size === 0) window.addEventListener("online", bumpOnline);
  onlineListeners.add(listener);
  return () => {
    onlineListeners.delete(listener);
    if (onlineListeners.size === 0) window.removeEventListener("online", bumpOnline);
  };
}

export function pictureCandidates(
  kind: PictureKind,
  id: number | string | null | undefined,
  web: string | null | undefined,
  webFirst = false,
  online = true,
  iconService = platform.capabilities.icon_service,
  inShell = bridgePresent,
): string[] {
  const w = CLEANED.has(kind) ? cleanWebAddress(web) : web ?? null;
  const c = cachedPictureAddress(kind, id, web, inShell);
  if (!w || !c) return [];
  if (c === w) return [w];
  const mayUseWeb = kind !== "bookmark-icon" || iconService;
  if (!mayUseWeb) return [c];
  return webFirst && online ? [w, c] : [c, w];
}

export interface PictureSource {
  src: string | null;
  onError: () => void;
  onLoad: (event: { currentTarget: HTMLImageElement }) => void;
  failed: boolean;
}

export function usePictureSource(kind: PictureKind, id: number | string | null | undefined, web: string | null | undefined, webFirst = false): PictureSource {
  const online = useSyncExternalStore(subscribeOnline, () => onlineCount, () => 0);
  const candidates = useMemo(
    () => pictureCandidates(kind, id, web, webFirst, typeof navigator === "undefined" ? true : navigator.onLine),
    [kind, id, web, webFirst],
  );
  const key = `${online}\u0000${candidates.join("\u0000")}`;
  const [state, setState] = useState({ key, index: 0 });
  const index = state.key === key ? state.index : 0;
  const cached = cachedPictureAddress(kind, id, web);
  const plainWeb = CLEANED.has(kind) ? cleanWebAddress(web) : web ?? null;
  return {
    src: candidates[index] ?? null,
    failed: candidates.length > 0 && index >= candidates.length,
    onError: () => setState({ key, index: index + 1 }),
    onLoad: (event) => {
      const image = event.currentTarget;
      // The cache answers a 1 by 1 picture for "no picture": the fallback is drawn at once.
      if (candidates[index] === cached && cached !== plainWeb && image.naturalWidth === 1 && image.naturalHeight === 1) {
        setState({ key, index: candidates.length });
      }
    },
  };
}

// ---- Covers ------------------------------------------------------------------------------------------

const COVER_COLOURS: readonly [string, string][] = [
  ["#7c86f2", "#5e3fd6"],
  ["#4cc3f5", "#2b63e0"],
  ["#3cc9b4", "#11806a"],
  ["#9bd65e", "#2f9a52"],
  ["#f8c25a", "#e3692a"],
  ["#fb8aa0", "#d63f7d"],
  ["#ff9a76", "#d8443a"],
  ["#e08cf7", "#8a45e0"],
  ["#8fa3c4", "#3d4c6b"],
  ["#e2bf95", "#a8703f"],
  ["#8fc0a5", "#2f6b4f"],
  ["#5fd0e6", "#1e7f99"],
  ["#b48cf5", "#5b2fa8"],
  ["#f89a5c", "#c23d76"],
];

export type CoverPattern = "waves" | "grid" | "rings" | "dots";

export interface Cover {
  from: string;
  to: string;
  angle: number;
  pattern: CoverPattern;
  path: string;
  circles: [number, number, number][];
}

function mulberry32(seed: number) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const r1 = (value: number) => Math.round(value * 10) / 10;

export function coverOf(domain: string, url: string): Cover {
  const [from, to] = COVER_COLOURS[fnv1aUnits(domain.toLowerCase()) % COVER_COLOURS.length]!;
  const h = fnv1aUnits(url);
  const pattern = (["waves", "grid", "rings", "dots"] as const)[h % 4]!;
  const random = mulberry32(h);
  const angle = 110 + Math.round(random() * 60);
  let path = "";
  const circles: [number, number, number][] = [];
  if (pattern === "waves") {
    const a = 4 + random() * 6;
    const w = 40 + random() * 40;
    const p = random() * w;
    for (let k = 0; k <= 5; k++) {
      const y = 18 + 14 * k + random() * 4;
      path += `M${r1(p - w)} ${r1(y)}`;
      for (let x = p - w; x < 160 + w; x += w) path += `q${r1(w / 4)} ${r1(-a)} ${r1(w / 2)} 0t${r1(w / 2)} 0`;
    }
  } else if (pattern === "grid") {
    const s = 14 + Math.round(random() * 8);
    const run = 100 / Math.tan(Math.PI / 6);
    for (let x = -200; x < 260; x += s) path += `M${r1(x)} 0L${r1(x + run)} 100M${r1(x)} 100L${r1(x + run)} 0`;
    for (let x = random() * s; x < 160; x += 2 * s) path += `M${r1(x)} 0V100`;
  } else if (pattern === "rings") {
    const cx = random() < 0.5 ? 160 * (0.15 + random() * 0.2) : 160 * (0.65 + random() * 0.2);
    const cy = 100 * (0.2 + random() * 0.6);
    const d = 9 + random() * 6;
    for (let r = d; r < 192; r += d) circles.push([r1(cx), r1(cy), r1(r)]);
  } else {
    const s = 14 + Math.round(random() * 4);
    const edge = random() < 0.5 ? 0 : 160;
    for (let y = s / 2; y < 100; y += s)
      for (let x = s / 2; x < 160; x += s) circles.push([r1(x), r1(y), r1(0.4 + (1 - Math.abs(x - edge) / 160) * 2.4)]);
  }
  return { from, to, angle, pattern, path, circles };
}

// The rings and dots as one path of two half-arcs each: a search draws a whole screen of new
// covers at once, and one element per cover costs far less to make than up to eighty circles.
// The circles never touch, so the one path fills and strokes them the same.
export function circlesPath(circles: readonly [number, number, number][]): string {
  let path = "";
  for (const [x, y, r] of circles) path += `M${r1(x - r)} ${y}a${r} ${r} 0 1 0 ${r1(2 * r)} 0a${r} ${r} 0 1 0 ${r1(-2 * r)} 0`;
  return path;
}

const SECOND_LEVEL = new Set(["co", "com", "org", "net", "gov", "ac", "edu", "or", "ne", "go"]);
const IP_LIKE = /^[0-9.:[\]]+$/;

export function siteWord(domain: string): string {
  const labels = domain.toLowerCase().replace(/^www\./, "").split(".").filter((l) => l !== "");
  if (labels.length === 0) return "";
  if (labels.length === 1) return labels[0]!;
  const second = labels[labels.length - 2]!;
  if (labels.length > 2 && SECOND_LEVEL.has(second)) return labels[labels.length - 3]!;
  return second;
}

export function siteLetter(domain: string, title: string): string {
  const first = (text: string) => [...text][0];
  if (IP_LIKE.test(domain)) return (first(title.trim()) ?? "#").toLocaleUpperCase();
  return (first(siteWord(domain)) ?? "?").toLocaleUpperCase();
}

export function posterName(bookmark: Pick<Bookmark, "site_name" | "domain" | "title">): string {
  const site = bookmark.site_name?.trim();
  if (site) return site;
  if (IP_LIKE.test(bookmark.domain)) return bookmark.title.trim() || bookmark.domain;
  return siteWord(bookmark.domain) || bookmark.domain;
}

export const PENDING_PICTURE_MS = 12_000;

export function pendingPictureDelay(bookmark: Pick<Bookmark, "image_url" | "favicon_url" | "source" | "revision" | "created_at">, now: number = Date.now()): number {
  if (bookmark.image_url || bookmark.favicon_url) return 0;
  if (bookmark.source === "import" || bookmark.source === "list") return 0;
  if (bookmark.revision > 1) return 0;
  const left = Date.parse(bookmark.created_at) + PENDING_PICTURE_MS - now;
  return left > 0 && left <= PENDING_PICTURE_MS ? left : 0;
}

// ---- Drawn elements --------------------------------------------------------------------------------

export function SiteIcon({ bookmark, size = 14 }: { bookmark: Bookmark; size?: number }) {
  const source = usePictureSource("bookmark-icon", bookmark.id, bookmark.favicon_url);
  if (source.src && !source.failed) {
    return (
      <img key={source.src} className="nt-siteicon" src={source.src} width={size} height={size} alt="" referrerPolicy="no-referrer" loading="lazy" decoding="async" onError={source.onError} onLoad={source.onLoad} />
    );
  }
  return (
    <span className="nt-siteicon nt-siteletter" style={{ width: size, height: size, fontSize: Math.round(size * 0.64) }} aria-hidden="true">
      {siteLetter(bookmark.domain, bookmark.title)}
    </span>
  );
}

// `pattern` false leaves the lines over the colours out of a cover not yet drawn for this link:
// they are the cover's costliest part to draw, and a new list's first frame is for what the
// person reads. Once drawn for a link they stay while the link does.
export function CoverArt({ bookmark, small = false, live = false, pattern = true }: { bookmark: Bookmark; small?: boolean; live?: boolean; pattern?: boolean }) {
  const cover = useMemo(() => coverOf(bookmark.domain, bookmark.url), [bookmark.domain, bookmark.url]);
  const rings = useMemo(() => circlesPath(cover.circles), [cover]);
  const [patternFor, setPatternFor] = useState(pattern ? bookmark.url : null);
  if (pattern && patternFor !== bookmark.url) setPatternFor(bookmark.url);
  const patterned = pattern || patternFor === bookmark.url;
  // Held with the link it was for: a new list fills this card with another bookmark.
  const [tiltOf, setTiltOf] = useState<{ url: string; at: [number, number] } | null>(null);
  const tilt = tiltOf?.url === bookmark.url ? tiltOf.at : null;
  const setTilt = (at: [number, number] | null) => setTiltOf(at ? { url: bookmark.url, at } : null);
  const follow = live
    ? (event: ReactPointerEvent<HTMLDivElement>) => {
        const box = event.currentTarget.getBoundingClientRect();
        const x = Math.max(-1, Math.min(1, ((event.clientX - box.left) / box.width) * 2 - 1));
        const y = Math.max(-1, Math.min(1, ((event.clientY - box.top) / box.height) * 2 - 1));
        setTilt([Math.round(x * 1000) / 1000, Math.round(y * 1000) / 1000]);
      }
    : undefined;
  const style: Record<string, string> = { background: `linear-gradient(${cover.angle}deg, ${cover.from}, ${cover.to})` };
  if (tilt) {
    style["--nt-tilt-x"] = String(tilt[0]);
    style["--nt-tilt-y"] = String(tilt[1]);
  }
  return (
    <div className={`nt-cover${small ? " nt-cover-small" : ""}${tilt ? " nt-tilted" : ""}`} style={style} onPointerMove={follow} onPointerLeave={live ? () => setTilt(null) : undefined} aria-hidden="true">
      {!small && patterned && (
        <svg className="nt-cover-pattern" viewBox="0 0 160 100" preserveAspectRatio="xMidYMid slice">
          {cover.path && <path d={cover.path} />}
          {rings && <path d={rings} className={cover.pattern === "dots" ? "nt-cover-dot" : undefined} />}
        </svg>
      )}
      <span className="nt-cover-tile">
        <SiteIcon bookmark={bookmark} size={small ? 18 : 28} />
      </span>
      {!small && (
        <>
          <span className="nt-cover-chip" dir="auto">
            {bookmark.domain}
          </span>
          <span className="nt-cover-name" dir="auto">
            {posterName(bookmark)}
          </span>
        </>
      )}
    </div>
  );
}

export function PreviewPicture({ bookmark, small = false, live = false, pattern = true }: { bookmark: Bookmark; small?: boolean; live?: boolean; pattern?: boolean }) {
  const source = usePictureSource("bookmark-image", bookmark.id, bookmark.image_url);
  const [, redraw] = useState(0);
  const delay = pendingPictureDelay(bookmark);
  useEffect(() => {
    if (delay <= 0) return;
    const timer = setTimeout(() => redraw((n) => n + 1), delay);
    return () => clearTimeout(timer);
  }, [delay]);
  if (source.src && !source.failed) {
    return <img key={source.src} className="nt-preview" src={source.src} alt="" loading="lazy" decoding="async" referrerPolicy="no-referrer" onError={source.onError} onLoad={source.onLoad} />;
  }
  if (delay > 0) return <div className="nt-preview nt-preview-pending" aria-hidden="true" />;
  return <CoverArt bookmark={bookmark} small={small} live={live} pattern={pattern} />;
}

export const COLLECTION_ICON_SET: Record<string, LucideIcon> = {
  "folder": Folder,
  "code": Code,
  "palette": Palette,
  "book-open": BookOpen,
  "briefcase": Briefcase,
  "house": House,
  "heart": Heart,
  "star": Star,
  "bookmark": BookmarkIcon,
  "music": Music,
  "film": Film,
  "camera": Camera,
  "gamepad-2": Gamepad2,
  "plane": Plane,
  "map-pin": MapPin,
  "shopping-cart": ShoppingCart,
  "utensils": Utensils,
  "coffee": Coffee,
  "dumbbell": Dumbbell,
  "graduation-cap": GraduationCap,
  "flask-conical": FlaskConical,
  "cpu": Cpu,
  "wrench": Wrench,
  "newspaper": Newspaper,
  "globe": Globe,
  "lightbulb": Lightbulb,
  "pen-tool": PenTool,
  "rocket": Rocket,
  "leaf": Leaf,
  "paw-print": PawPrint,
  "car": Car,
  "wallet": Wallet,
  "chart-line": ChartLine,
  "calendar": Calendar,
  "users": Users,
  "gift": Gift,
  "bot": Bot,
  "terminal": Terminal,
  "cloud": Cloud,
  "sun": Sun,
};

export function CollectionIcon({ collection, size = 8 }: { collection: Pick<Collection, "id" | "color" | "icon">; size?: number }) {
  const icon = collection.icon ?? null;
  const Icon = icon ? COLLECTION_ICON_SET[icon] : undefined;
  if (Icon) {
    return <Icon className="nt-collection-icon" size={Math.max(size, 12)} aria-hidden="true" />;
  }
  if (icon && isEmoji(icon)) {
    return (
      <span className="nt-collection-emoji" style={{ fontSize: Math.max(size, 12) - 2 }} aria-hidden="true">
        {icon}
      </span>
    );
  }
  return <span className={`nt-dot nt-colour-${collectionColour(collection)}`} style={{ width: size, height: size }} aria-hidden="true" />;
}
