// Checks of every language's table against the English one.

import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { LANGUAGES } from "./i18n";

type Tree = { [key: string]: string | Tree };

function flatten(tree: Tree, prefix = "", out: Record<string, string> = {}): Record<string, string> {
  for (const [key, value] of Object.entries(tree)) {
    const name = prefix ? `${prefix}.${key}` : key;
    if (typeof value === "string") out[name] = value;
    else flatten(value, name, out);
  }
  return out;
}

const here = __dirname;
const read = (file: string) => flatten(JSON.parse(readFileSync(path.join(here, file), "utf8")) as Tree);
const english = read("en.json");
const tables = readdirSync(here)
  .filter((file) => file.endsWith(".json") && file !== "en.json")
  .map((file) => ({ code: file.slice(0, -".json".length), texts: read(file) }));

const PLURAL = /^(.+)_(zero|one|two|few|many|other)$/;
// English keys that depend on a count: the name before "_one" / "_other".
const pluralNames = new Set(
  Object.keys(english)
    .map((key) => /^(.+)_(one|other)$/.exec(key)?.[1])
    .filter((name): name is string => name !== undefined && `${name}_one` in english && `${name}_other` in english),
);

function categories(code: string): string[] {
  return [...new Intl.PluralRules(code).resolvedOptions().pluralCategories];
}

// The keys a table of this language must have: English's, with each count key in the
// language's own plural forms.
function expectedKeys(code: string): Set<string> {
  const keys = new Set<string>();
  for (const key of Object.keys(english)) {
    const plural = PLURAL.exec(key);
    if (plural && pluralNames.has(plural[1]!)) continue;
    keys.add(key);
  }
  for (const name of pluralNames) for (const category of categories(code)) keys.add(`${name}_${category}`);
  return keys;
}

// The English text a translated key stands for (a count key's forms beyond "one" read like
// English "other").
function englishFor(key: string): string | undefined {
  if (key in english) return english[key];
  const plural = PLURAL.exec(key);
  return plural && pluralNames.has(plural[1]!) ? english[`${plural[1]}_other`] : undefined;
}

// Whether the language's "one" form is used for the number 1 and nothing else.
function oneIsOnlyOne(code: string): boolean {
  const rules = new Intl.PluralRules(code);
  const samples = [0, 1.5, 0.5, ...Array.from({ length: 250 }, (_, n) => n)];
  return samples.every((n) => (rules.select(n) === "one") === (n === 1));
}

const placeholders = (text: string) => [...new Set([...text.matchAll(/\{\{\s*([^{}]*?)\s*\}\}/g)].map((match) => match[1]!))].sort();

// Texts each language writes as English does, from its glossary's "Same as English" list.
function sameAsEnglish(code: string): Set<string> {
  let text = "";
  try {
    text = readFileSync(path.join(here, "glossary", `${code}.md`), "utf8");
  } catch {
    return new Set();
  }
  const section = /^Same as English:\n((?:- .*\n?)*)/m.exec(text);
  return new Set((section?.[1] ?? "").split("\n").filter((line) => line.startsWith("- ")).map((line) => line.slice(2)));
}

// Serbian Latin is the Cyrillic table written letter for letter in Latin.
const SERBIAN_LATIN: Record<string, string> = {
  а: "a", б: "b", в: "v", г: "g", д: "d", ђ: "đ", е: "e", ж: "ž", з: "z", и: "i", ј: "j", к: "k", л: "l", љ: "lj",
  м: "m", н: "n", њ: "nj", о: "o", п: "p", р: "r", с: "s", т: "t", ћ: "ć", у: "u", ф: "f", х: "h", ц: "c", ч: "č",
  џ: "dž", ш: "š",
};
export function serbianLatin(text: string): string {
  let out = "";
  const chars = [...text];
  chars.forEach((char, index) => {
    const lower = char.toLowerCase();
    const latin = SERBIAN_LATIN[lower];
    if (latin === undefined) {
      out += char;
      return;
    }
    if (char === lower) {
      out += latin;
      return;
    }
    // A capital digraph letter is written "Lj" before a small letter, "LJ" in a word in capitals.
    const next = chars[index + 1] ?? "";
    const wholeWordCapital = next !== next.toLowerCase();
    out += wholeWordCapital ? latin.toUpperCase() : latin[0]!.toUpperCase() + latin.slice(1);
  });
  return out;
}

describe("the translation tables", () => {
  it("are one per language of the list, named as the list names them", () => {
    const codes = LANGUAGES.map((language) => language.code).filter((code) => code !== "en");
    for (const { code, texts } of tables) {
      expect(codes, code).toContain(code);
      const name = LANGUAGES.find((language) => language.code === code)!.name;
      expect(texts["language.name"], code).toBe(name);
    }
  });

  it("use exactly the plural forms of their language's rules", () => {
    const forms: Record<string, string[]> = {
      de: ["one", "other"], tr: ["one", "other"],
      es: ["many", "one", "other"], fr: ["many", "one", "other"], it: ["many", "one", "other"], "pt-BR": ["many", "one", "other"],
      pl: ["few", "many", "one", "other"], ru: ["few", "many", "one", "other"], uk: ["few", "many", "one", "other"],
      sr: ["few", "one", "other"], "sr-Latn": ["few", "one", "other"],
      ja: ["other"], ko: ["other"], "zh-CN": ["other"],
    };
    for (const [code, wanted] of Object.entries(forms)) expect(categories(code).sort(), code).toEqual(wanted);
    expect(pluralNames.size).toBeGreaterThan(100);
    for (const { code, texts } of tables) {
      const wanted = categories(code);
      for (const name of pluralNames) {
        const present = wanted.filter((category) => `${name}_${category}` in texts);
        // A count key is there in all of the language's forms or not at all.
        if (present.length > 0) expect(present, `${code}: ${name}`).toEqual(wanted);
      }
    }
  });

  it("hold no key that English lacks", () => {
    for (const { code, texts } of tables) {
      const expected = expectedKeys(code);
      expect(Object.keys(texts).filter((key) => !expected.has(key)), code).toEqual([]);
    }
  });

  it("hold every English key", () => {
    const missing: Record<string, string[]> = {};
    for (const { code, texts } of tables) {
      const lacking = [...expectedKeys(code)].filter((key) => !(key in texts));
      if (lacking.length > 0) missing[code] = lacking;
    }
    // Every table is whole: a text added to the English table is added to each language too.
    expect(missing).toEqual({});
  });

  it("ask for the same values as English, as plain text without markup or outer spaces", () => {
    // About 25,000 texts: the faults are gathered as plain values and compared once, since an
    // expect per text took most of a minute on a busy machine.
    const faults: string[] = [];
    for (const { code, texts } of tables) {
      const same = sameAsEnglish(code);
      for (const [key, text] of Object.entries(texts)) {
        const source = englishFor(key);
        if (source === undefined) continue;
        const where = `${code}: ${key}: ${text}`;
        if (text.trim() === "") faults.push(`${where}: empty`);
        if (text !== text.trim()) faults.push(`${where}: outer spaces`);
        if (/<\/?[a-zA-Z][^<>]*>/.test(text)) faults.push(`${where}: markup`);
        const plural = PLURAL.exec(key);
        const given = placeholders(text);
        if (plural && pluralNames.has(plural[1]!)) {
          // Each form names only values English passes, and all that its English "other"
          // form names; the count may be left out only where the form stands for 1 alone.
          const allowed = new Set([...placeholders(english[`${plural[1]}_one`]!), ...placeholders(english[`${plural[1]}_other`]!)]);
          for (const name of given) if (!allowed.has(name)) faults.push(`${where}: names {{${name}}}, which English does not pass`);
          const countFree = plural[2] === "one" && oneIsOnlyOne(code);
          for (const name of placeholders(english[`${plural[1]}_other`]!)) {
            if (!(countFree && /^count\b/.test(name)) && !given.includes(name)) faults.push(`${where}: lacks {{${name}}}`);
          }
        } else if (JSON.stringify(given) !== JSON.stringify(placeholders(source))) {
          faults.push(`${where}: asks for ${JSON.stringify(given)}, English for ${JSON.stringify(placeholders(source))}`);
        }
        if (text === source && /\p{L}/u.test(text.replace(/\{\{[^{}]*\}\}/g, "")) && !same.has(text)) faults.push(`${where} is the English text`);
      }
    }
    expect(faults).toEqual([]);
  });

  it("write Serbian Latin letter for letter from the Cyrillic table", () => {
    expect(serbianLatin("Љубав, ЊЕГОШ, џеп и Ђорђе")).toBe("Ljubav, NJEGOŠ, džep i Đorđe");
    const cyrillic = tables.find((table) => table.code === "sr");
    const latin = tables.find((table) => table.code === "sr-Latn");
    if (!cyrillic || !latin) return;
    for (const [key, text] of Object.entries(cyrillic.texts)) {
      if (key === "language.name" || !(key in latin.texts)) continue;
      expect(latin.texts[key], key).toBe(serbianLatin(text));
    }
  });
});
