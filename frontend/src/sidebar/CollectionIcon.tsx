// A collection's glyph in its colour: one of the named icons, an emoji, or a plain dot.

import {
  BookOpen, Bookmark, Bot, Briefcase, Calendar, Camera, Car, ChartLine, Cloud, Code, Coffee, Cpu, Dumbbell, FlaskConical,
  Film, Folder, Gamepad2, Gift, Globe, GraduationCap, Heart, House, Leaf, Lightbulb, MapPin, Music, Newspaper, Palette,
  PawPrint, PenTool, Plane, Rocket, ShoppingCart, Star, Sun, Terminal, Users, Utensils, Wallet, Wrench, type LucideIcon,
} from "lucide-react";
import { COLLECTION_COLOURS, collectionColour, type Collection } from "../shared/tree";
import { isEmoji } from "../shared/view";

export const ICON_GLYPHS: Partial<Record<string, LucideIcon>> = {
  folder: Folder, code: Code, palette: Palette, "book-open": BookOpen, briefcase: Briefcase, house: House, heart: Heart,
  star: Star, bookmark: Bookmark, music: Music, film: Film, camera: Camera, "gamepad-2": Gamepad2, plane: Plane,
  "map-pin": MapPin, "shopping-cart": ShoppingCart, utensils: Utensils, coffee: Coffee, dumbbell: Dumbbell,
  "graduation-cap": GraduationCap, "flask-conical": FlaskConical, cpu: Cpu, wrench: Wrench, newspaper: Newspaper,
  globe: Globe, lightbulb: Lightbulb, "pen-tool": PenTool, rocket: Rocket, leaf: Leaf, "paw-print": PawPrint, car: Car,
  wallet: Wallet, "chart-line": ChartLine, calendar: Calendar, users: Users, gift: Gift, bot: Bot, terminal: Terminal,
  cloud: Cloud, sun: Sun,
};

// The icon text counts only when it names a glyph or is an emoji.
export function iconOf(icon: string | null | undefined): { glyph?: LucideIcon; emoji?: string } {
  if (!icon) return {};
  const glyph: LucideIcon | undefined = ICON_GLYPHS[icon];
  if (glyph !== undefined) return { glyph };
  if (isEmoji(icon)) return { emoji: icon };
  return {};
}

export function isColour(value: string | null | undefined): boolean {
  return value !== null && value !== undefined && (COLLECTION_COLOURS as readonly string[]).includes(value);
}

export function CollectionIcon({ collection, size = 14 }: { collection: Pick<Collection, "id" | "color" | "icon">; size?: number }) {
  const colour = collectionColour(collection);
  const { glyph: Glyph, emoji } = iconOf(collection.icon);
  if (Glyph) return <Glyph size={size} aria-hidden style={{ color: `var(--nt-${colour})`, flex: "none" }} />;
  if (emoji)
    return (
      <span aria-hidden className="nt-collection-emoji" style={{ fontSize: size, lineHeight: 1 }}>
        {emoji}
      </span>
    );
  return <span aria-hidden className="nt-dot" style={{ background: `var(--nt-${colour})` }} />;
}
