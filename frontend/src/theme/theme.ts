// Light or dark for the whole window, the season mark, and the reader's own look.

import { createContext, useEffect, useMemo, useState } from "react";
import {
  READER_COLUMNS,
  READER_FONTS,
  READER_SIZES,
  READER_THEMES,
  readChoice,
  readReaderSize,
  readTheme,
  writePref,
  type ThemeChoice,
} from "../prefs";

export const DARK_QUERY = "(prefers-color-scheme: dark)";

export function systemPrefersDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia(DARK_QUERY).matches;
}

export function isDarkTheme(choice: ThemeChoice, systemDark: boolean): boolean {
  return choice === "dark" || (choice === "system" && systemDark);
}

export function applyThemeMark(dark: boolean): void {
  document.documentElement.setAttribute("data-theme", dark ? "dark" : "light");
}

export type Season = "winter" | "spring" | "summer" | "autumn";

export function seasonOf(date: Date): Season {
  const month = date.getMonth();
  if (month === 11 || month <= 1) return "winter";
  if (month <= 4) return "spring";
  if (month <= 7) return "summer";
  return "autumn";
}

const MAX_DELAY = 2 ** 31 - 1;

// Milliseconds until one second past midnight on the first of the next month.
export function delayToNextMonth(now: Date): number {
  const next = new Date(now.getFullYear(), now.getMonth() + 1, 1, 0, 0, 1);
  return Math.min(MAX_DELAY, Math.max(0, next.getTime() - now.getTime()));
}

export function startSeasonMark(): void {
  const update = () => {
    document.documentElement.setAttribute("data-season", seasonOf(new Date()));
    window.setTimeout(update, delayToNextMonth(new Date()));
  };
  update();
}

// ---- Reader looks --------------------------------------------------------------------------

export type ReaderTheme = (typeof READER_THEMES)[number];
export type ReaderFont = (typeof READER_FONTS)[number];
export type ReaderColumn = (typeof READER_COLUMNS)[number];

export interface ReaderChoice {
  theme: ReaderTheme;
  font: ReaderFont;
  size: number;
  column: ReaderColumn;
}

export const PALETTE_NAMES = [
  "read", "queue", "current", "card", "edge", "track", "border", "ink", "text", "muted", "dim", "panel", "well", "raised",
] as const;
export type Palette = Record<(typeof PALETTE_NAMES)[number], string>;

function palette(values: string): Palette {
  const colours = values.split(" ");
  return Object.fromEntries(PALETTE_NAMES.map((name, index) => [name, colours[index]!])) as Palette;
}

const palettes = new Map<string, Palette>([
  ["white", palette("#ffffff #f6f6f4 #ffffff #fafaf9 #e8e8e4 #ececea #dededa #22231f #2e302b #85857e #adada6 #ffffff #f1f1ee #ffffff")],
  ["dark", palette("#1e1d1a #252421 #2c2b27 #252421 #33322e #33322e #3d3c37 #e8e2d6 #dfdad0 #8c8a83 #615f59 #292824 #1e1d1a #34332e")],
]);

export const EXTRA_PALETTES: Record<"paper" | "sepia", Palette> = {
  paper: palette("#f4eee2 #eee7d9 #f8f3ea #fbf7ef #e2d9c7 #e8e0d0 #ddd4c2 #22231f #2b2a26 #8a887e #a8a396 #fbf7ef #eee7d9 #fffefa"),
  sepia: palette("#efe1c6 #e8d8b9 #f4e8d1 #f5ead5 #dccaa6 #e2d1b0 #d6c39e #594435 #594435 #7d6a55 #a8957a #f5ead5 #e6d5b4 #fbf3e3"),
};

export function registerPalette(name: string, value: Palette): void {
  palettes.set(name, value);
}

export function registerReaderPalettes(): void {
  registerPalette("paper", EXTRA_PALETTES.paper);
  registerPalette("sepia", EXTRA_PALETTES.sepia);
}

export const COLUMN_WIDTHS: Record<ReaderColumn, number> = { narrow: 560, medium: 640, wide: 760 };

const LIGHT_ACCENTS = { accent: "#2f6b4f", onAccent: "#ffffff", accentSoft: "#e2eee6", onAccentSoft: "#1f4a36", accentMuted: "#6e9c84" };
const DARK_ACCENTS = { accent: "#8fd0ae", onAccent: "#1c1c19", accentSoft: "#25352c", onAccentSoft: "#8fd0ae", accentMuted: "#6fa58a" };

export function relativeLuminance(hex: string): number {
  const value = hex.replace("#", "");
  const channel = (offset: number) => {
    const c = parseInt(value.slice(offset, offset + 2), 16) / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(0) + 0.7152 * channel(2) + 0.0722 * channel(4);
}

export interface ReaderLook {
  theme: string;
  palette: Palette;
  font: ReaderFont;
  size: number;
  lineHeight: number;
  column: ReaderColumn;
  width: number;
  dark: boolean;
}

export function readerLook(choice: ReaderChoice, appDark: boolean): ReaderLook {
  let theme: string = choice.theme;
  if (theme === "auto" || !palettes.has(theme)) theme = appDark ? "dark" : "white";
  const used = palettes.get(theme)!;
  return {
    theme,
    palette: used,
    font: choice.font,
    size: choice.size,
    lineHeight: Math.round((choice.size * 5) / 3),
    column: choice.column,
    width: COLUMN_WIDTHS[choice.column],
    dark: relativeLuminance(used.read) < 0.2,
  };
}

export function readerLookStyle(look: ReaderLook): Record<string, string> {
  const style: Record<string, string> = {};
  for (const name of PALETTE_NAMES) style[`--nt-read-${name === "read" ? "" : name}`.replace(/-$/, "")] = look.palette[name];
  const accents = look.dark ? DARK_ACCENTS : LIGHT_ACCENTS;
  Object.assign(style, {
    "--nt-sheet": look.palette.read,
    "--nt-sheet-ink": look.palette.ink,
    "--nt-sheet-line": look.palette.border,
    "--reader-size": `${look.size}px`,
    "--reader-line-height": `${look.lineHeight}px`,
    "--reader-column": `${look.width}px`,
    "--nt-accent": accents.accent,
    "--nt-on-accent": accents.onAccent,
    "--nt-accent-soft": accents.accentSoft,
    "--nt-on-accent-soft": accents.onAccentSoft,
    "--nt-accent-muted": accents.accentMuted,
    colorScheme: look.dark ? "dark" : "light",
  });
  return style;
}

export function readReaderChoice(): ReaderChoice {
  return {
    theme: readChoice("readerTheme", READER_THEMES, "auto"),
    font: readChoice("readerFont", READER_FONTS, "serif"),
    size: readReaderSize(),
    column: readChoice("readerColumn", READER_COLUMNS, "medium"),
  };
}

export function useReaderLook(appDark: boolean) {
  const [choice, setChoiceState] = useState<ReaderChoice>(readReaderChoice);
  const setChoice = (next: ReaderChoice) => {
    const size = (READER_SIZES as readonly number[]).includes(next.size) ? next.size : 18;
    writePref("readerTheme", next.theme);
    writePref("readerFont", next.font);
    writePref("readerSize", String(size));
    writePref("readerColumn", next.column);
    setChoiceState({ ...next, size });
  };
  const look = useMemo(() => readerLook(choice, appDark), [choice, appDark]);
  return { choice, setChoice, look };
}

// The application theme: follows the system live while the choice is "system".
export function useAppTheme() {
  const [theme, setThemeState] = useState<ThemeChoice>(readTheme);
  const [systemDark, setSystemDark] = useState(systemPrefersDark);
  useEffect(() => {
    if (typeof window.matchMedia !== "function") return;
    const query = window.matchMedia(DARK_QUERY);
    const changed = () => setSystemDark(query.matches);
    query.addEventListener("change", changed);
    return () => query.removeEventListener("change", changed);
  }, []);
  const dark = isDarkTheme(theme, systemDark);
  useEffect(() => {
    applyThemeMark(dark);
    writePref("theme", theme);
  }, [dark, theme]);
  const reader = useReaderLook(dark);
  return { theme, setTheme: setThemeState, dark, reader };
}

// The window theme's choice and setter, for the settings page's Theme row.
export const AppThemeContext = createContext<{ theme: ThemeChoice; setTheme: (theme: ThemeChoice) => void } | null>(null);
