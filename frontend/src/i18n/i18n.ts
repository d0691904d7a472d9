// Translation tables, the choice of the interface language, and the texts sent to the tray.

import i18next from "i18next";
import { initReactI18next } from "react-i18next";
import { readPref, writePref } from "../prefs";
import en from "./en.json";

type Table = Record<string, unknown>;

// The English table is part of the page; every other table is a file of its own, fetched the
// first time its language is chosen.
const tableFiles = import.meta.glob<Table>(["./*.json", "!./en.json"], { import: "default" });
const TABLE_LOADERS = new Map<string, () => Promise<Table>>(
  Object.entries(tableFiles).map(([file, load]) => [file.slice("./".length, -".json".length), load]),
);

export interface Language {
  code: string;
  name: string;
}

// English first, the others in the order of their codes.
export const LANGUAGES: readonly Language[] = [
  { code: "en", name: "English" },
  { code: "de", name: "Deutsch" },
  { code: "es", name: "Español" },
  { code: "fr", name: "Français" },
  { code: "it", name: "Italiano" },
  { code: "ja", name: "日本語" },
  { code: "ko", name: "한국어" },
  { code: "pl", name: "Polski" },
  { code: "pt-BR", name: "Português (Brasil)" },
  { code: "ru", name: "Русский" },
  { code: "sr", name: "Српски (ћирилица)" },
  { code: "sr-Latn", name: "Srpski (latinica)" },
  { code: "tr", name: "Türkçe" },
  { code: "uk", name: "Українська" },
  { code: "zh-CN", name: "简体中文" },
];

const CODES = LANGUAGES.map((language) => language.code);

interface Analysed {
  language: string;
  script?: string;
  region?: string;
}

// A tag completed with its likely script and region; a tag that cannot be read keeps only
// its first part, in lower case.
export function analyse(tag: string): Analysed {
  const cleaned = tag.replaceAll("_", "-");
  try {
    const locale = new Intl.Locale(cleaned).maximize();
    return { language: locale.language, script: locale.script, region: locale.region };
  } catch {
    return { language: (cleaned.split("-")[0] ?? "").toLowerCase() };
  }
}

const analysedCodes = CODES.map((code) => ({ code, hasRegion: new Intl.Locale(code).region !== undefined, ...analyse(code) }));

export function matchLanguage(preferred: readonly string[]): string {
  for (const tag of preferred) {
    const wanted = analyse(tag);
    const candidates = analysedCodes.filter(
      (code) => code.language === wanted.language && (wanted.script === undefined || code.script === wanted.script),
    );
    if (candidates.length === 0) continue;
    const sameRegion = wanted.region === undefined ? undefined : candidates.find((code) => code.region === wanted.region);
    const chosen = sameRegion ?? candidates.find((code) => !code.hasRegion) ?? candidates[0]!;
    return chosen.code;
  }
  return "en";
}

export function systemLanguages(): string[] {
  const list = navigator.languages && navigator.languages.length > 0 ? [...navigator.languages] : [];
  if (list.length === 0 && navigator.language) list.push(navigator.language);
  return list;
}

// The stored choice: "system" or a listed code, else "en".
export function storedLanguageChoice(): string {
  const stored = readPref("language");
  return stored !== undefined && (stored === "system" || CODES.includes(stored)) ? stored : "en";
}

export function resolveChoice(choice: string, preferred: readonly string[] = systemLanguages()): string {
  return choice === "system" ? matchLanguage(preferred) : CODES.includes(choice) ? choice : "en";
}

export type TrayLabels = { open: string; quit: string; tooltip: string };
type TraySink = (labels: TrayLabels) => void;
let traySink: TraySink | undefined;

function trayLabels(): TrayLabels {
  return { open: translate("tray.open"), quit: translate("tray.quit"), tooltip: translate("tray.tooltip") };
}

// Called at once and after every change of language.
export function setTraySink(sink: TraySink | undefined): void {
  traySink = sink;
  if (sink) sink(trayLabels());
}

let choice = "en";

// A table is ready when it is in the library already, or when there is none to fetch (the
// language then shows English).
function tableReady(code: string): boolean {
  return code === "en" || !TABLE_LOADERS.has(code) || i18next.hasResourceBundle(code, "translation");
}

const pendingTables = new Map<string, Promise<void>>();

// Fetches a language's table once; a failed fetch is logged, the language then shows English
// and the next choice of it tries again.
export function loadTable(code: string): Promise<void> {
  if (!i18next.isInitialized) initTranslations();
  if (tableReady(code)) return Promise.resolve();
  let pending = pendingTables.get(code);
  if (!pending) {
    pending = TABLE_LOADERS.get(code)!()
      .then((table) => {
        if (!i18next.hasResourceBundle(code, "translation")) i18next.addResourceBundle(code, "translation", table);
      })
      .catch((failure: unknown) => console.error(`Loading the ${code} texts failed`, failure))
      .finally(() => pendingTables.delete(code));
    pendingTables.set(code, pending);
  }
  return pending;
}

function applyLanguage(code: string): void {
  if (!i18next.isInitialized) initTranslations();
  void i18next.changeLanguage(code);
  document.documentElement.lang = shownLanguage();
  if (traySink) traySink(trayLabels());
}

// Each change counts; a table that arrives after a later choice changes nothing.
let changes = 0;

// Shows the language once its table is in. A language whose table is already in (or that has
// none) changes before this returns.
function switchTo(code: string): Promise<void> {
  const change = ++changes;
  if (tableReady(code)) {
    applyLanguage(code);
    return Promise.resolve();
  }
  return loadTable(code).then(() => {
    if (change === changes) applyLanguage(code);
  });
}

// The start of the page: the stored choice's table is fetched before the first frame is drawn,
// so that the window never shows English first.
export function startTranslations(): Promise<void> {
  initTranslations();
  return switchTo(resolveChoice(choice));
}

export function initTranslations(): void {
  choice = storedLanguageChoice();
  const code = resolveChoice(choice);
  if (!i18next.isInitialized) {
    void i18next.use(initReactI18next).init({
      // The other tables join when they are fetched (loadTable); until then, and for any key
      // a table lacks, the text is English.
      resources: { en: { translation: en } },
      lng: code,
      fallbackLng: "en",
      supportedLngs: CODES,
      nonExplicitSupportedLngs: false,
      load: "currentOnly",
      interpolation: { escapeValue: false },
      returnNull: false,
      initAsync: false,
      react: { useSuspense: false },
    });
    // Numbers inside texts follow the shown table too, as the counts outside them do.
    i18next.services.formatter?.add("number", (value: unknown, _lng: string | undefined, options: Intl.NumberFormatOptions) => new Intl.NumberFormat(shownLanguage(), options).format(value as number));
  }
  document.documentElement.lang = shownLanguage();
}

export function currentLanguage(): string {
  return i18next.language ?? "en";
}

// The language of the table the page actually shows: the chosen one once its table exists,
// else English. The page's `lang` and every number follow it, so a German choice without a
// German table neither marks English text as German nor writes "1.717" beside English words.
export function shownLanguage(): string {
  const code = currentLanguage();
  return i18next.isInitialized && i18next.hasResourceBundle(code, "translation") ? code : "en";
}

// What goes between two sentences, or two parts of a line, joined into one text: Japanese and
// Chinese write none.
export function sentenceGap(): string {
  return /^(ja|zh)\b/.test(shownLanguage()) ? "" : " ";
}

const numberFormats = new Map<string, Intl.NumberFormat>();
// A count as the interface language writes it ("1,717" in English).
export function formatNumber(value: number): string {
  const language = shownLanguage();
  let format = numberFormats.get(language);
  if (!format) {
    format = new Intl.NumberFormat(language);
    numberFormats.set(language, format);
  }
  return format.format(value);
}

export function languageChoice(): string {
  return choice;
}

// Stores the choice ("system" or a code) and switches to the language it resolves to, once
// that language's table is in.
export function setLanguage(next: string): Promise<void> {
  if (!i18next.isInitialized) initTranslations();
  choice = next === "system" || CODES.includes(next) ? next : "en";
  writePref("language", choice);
  return switchTo(resolveChoice(choice));
}

// The language "system" stands for now, for the language setting's first entry.
export function systemLanguage(): Language {
  const code = matchLanguage(systemLanguages());
  return LANGUAGES.find((language) => language.code === code)!;
}

// Texts by language and key: a screen of fresh cards asks for the same few labels on every
// card, and a lookup costs far more than a map's. A text with values is kept as its pieces
// when its places are plain names, and filled in here the way the library fills them (each
// value's text once, nothing inside a value read again, no escaping); anything else (counts,
// contexts, formats, nesting, a value that is not text or a number) goes to the library.
// Forgotten whenever the language or the tables change.
const plainTexts = new Map<string, string>();
const textPieces = new Map<string, string[] | null>();
let plainTextsWatched = false;
const PLACE = /\{\{([^{}]*)\}\}/g;
const LIBRARY_OPTIONS = new Set(["count", "context", "ordinal", "defaultValue", "lng", "lngs", "ns", "keyPrefix", "returnObjects", "returnDetails", "replace", "interpolation", "postProcess", "joinArrays", "fallbackLng", "nsSeparator", "keySeparator"]);

function watchTables(): void {
  if (plainTextsWatched) return;
  plainTextsWatched = true;
  const forget = () => {
    plainTexts.clear();
    textPieces.clear();
  };
  i18next.on("languageChanged", forget);
  i18next.store.on("added", forget);
  i18next.store.on("removed", forget);
}

function plainText(key: string): string {
  const id = `${i18next.language}\u0000${key}`;
  let text = plainTexts.get(id);
  if (text === undefined) {
    // Without values the library leaves each {{place}} as it stands.
    text = i18next.t(key, {}) as string;
    plainTexts.set(id, text);
  }
  return text;
}

// Literal text at even places, the names of the values at odd ones; null when the text has a
// place that is not a plain name.
function piecesOf(key: string): string[] | null {
  const id = `${i18next.language}\u0000${key}`;
  let pieces = textPieces.get(id);
  if (pieces === undefined) {
    const text = plainText(key);
    pieces = [];
    let from = 0;
    for (const place of text.matchAll(PLACE)) {
      const name = place[1]!.trim();
      if (!/^\w+$/.test(name)) {
        pieces = null;
        break;
      }
      pieces.push(text.slice(from, place.index), name);
      from = place.index + place[0].length;
    }
    if (pieces && text.includes("$t(")) pieces = null;
    pieces?.push(text.slice(from));
    textPieces.set(id, pieces);
  }
  return pieces;
}

export function translate(key: string, values?: Record<string, unknown>): string {
  if (!i18next.isInitialized) initTranslations();
  watchTables();
  if (values === undefined) return plainText(key);
  for (const name in values) if (LIBRARY_OPTIONS.has(name)) return i18next.t(key, values) as string;
  const pieces = piecesOf(key);
  if (!pieces) return i18next.t(key, values) as string;
  let text = pieces[0]!;
  for (let i = 1; i < pieces.length; i += 2) {
    const value = values[pieces[i]!];
    if (typeof value === "string") text += value;
    else if (typeof value === "number") text += String(value);
    else return i18next.t(key, values) as string;
    text += pieces[i + 1]!;
  }
  return text;
}

export { i18next };
