// Writes the Serbian Latin table from the Cyrillic one, letter for letter:
//   node scripts/sr-latn.mjs          writes src/i18n/sr-Latn.json from src/i18n/sr.json
//   node scripts/sr-latn.mjs --check  fails when the committed sr-Latn.json differs
// Key names, placeholders ({{name}}) and words already in Latin letters stay as they are.

import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const LETTERS = {
  а: "a", б: "b", в: "v", г: "g", д: "d", ђ: "đ", е: "e", ж: "ž", з: "z", и: "i", ј: "j", к: "k", л: "l", љ: "lj",
  м: "m", н: "n", њ: "nj", о: "o", п: "p", р: "r", с: "s", т: "t", ћ: "ć", у: "u", ф: "f", х: "h", ц: "c", ч: "č",
  џ: "dž", ш: "š",
};

// The table's own name is not a transliteration: the Latin table calls itself "latinica".
export const LANGUAGE_NAME = "Srpski (latinica)";

function letters(text) {
  const chars = [...text];
  let out = "";
  chars.forEach((char, index) => {
    const lower = char.toLowerCase();
    const latin = LETTERS[lower];
    if (latin === undefined) {
      out += char;
    } else if (char === lower) {
      out += latin;
    } else {
      // A capital Љ, Њ or Џ is "Lj" at the start of a word and "LJ" inside a word in capitals.
      const next = chars[index + 1] ?? "";
      out += next !== next.toLowerCase() ? latin.toUpperCase() : latin[0].toUpperCase() + latin.slice(1);
    }
  });
  return out;
}

// One text in Latin letters; placeholders are copied untouched.
export function toLatin(text) {
  return text
    .split(/(\{\{[^{}]*\}\})/)
    .map((part, index) => (index % 2 === 1 ? part : letters(part)))
    .join("");
}

// The whole table in Latin letters, with the same keys in the same order.
export function latinTable(tree, prefix = "") {
  const out = {};
  for (const [key, value] of Object.entries(tree)) {
    const name = prefix ? `${prefix}.${key}` : key;
    if (typeof value === "string") out[key] = name === "language.name" ? LANGUAGE_NAME : toLatin(value);
    else out[key] = latinTable(value, name);
  }
  return out;
}

export function latinTableText(cyrillicText) {
  return `${JSON.stringify(latinTable(JSON.parse(cyrillicText)), null, 2)}\n`;
}

const here = path.dirname(fileURLToPath(import.meta.url));
if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const tables = path.join(here, "..", "src", "i18n");
  const wanted = latinTableText(readFileSync(path.join(tables, "sr.json"), "utf8"));
  const target = path.join(tables, "sr-Latn.json");
  if (process.argv.includes("--check")) {
    let current = "";
    try {
      current = readFileSync(target, "utf8");
    } catch {
      // A missing table differs like any other.
    }
    if (current !== wanted) {
      console.error("src/i18n/sr-Latn.json is not the Latin form of sr.json: run node scripts/sr-latn.mjs");
      process.exit(1);
    }
  } else {
    writeFileSync(target, wanted);
  }
}
