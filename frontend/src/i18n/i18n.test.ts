import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { afterEach, describe, expect, it, vi } from "vitest";
import en from "./en.json";
import ja from "./ja.json";
import zh from "./zh-CN.json";
import { LANGUAGES, analyse, currentLanguage, formatNumber, i18next, initTranslations, languageChoice, matchLanguage, resolveChoice, setLanguage, setTraySink, shownLanguage, startTranslations, storedLanguageChoice, translate } from "./i18n";

function flatten(tree: Record<string, unknown>, prefix = ""): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [key, value] of Object.entries(tree)) {
    const name = prefix ? `${prefix}.${key}` : key;
    if (typeof value === "string") out[name] = value;
    else Object.assign(out, flatten(value as Record<string, unknown>, name));
  }
  return out;
}
const table = flatten(en);

afterEach(async () => {
  localStorage.clear();
  setTraySink(undefined);
  await setLanguage("en");
});

describe("choosing the language", () => {
  it("completes tags with their likely script and region", () => {
    const cases: [string[], string][] = [
      [["sr-Latn-RS", "en"], "sr-Latn"],
      [["sr-RS"], "sr"],
      [["sr"], "sr"],
      [["pt-PT"], "pt-BR"],
      [["pt"], "pt-BR"],
      [["en-GB"], "en"],
      [["zh-TW"], "en"],
      [["zh-Hant"], "en"],
      [["zh-TW", "ja"], "ja"],
      [["zh"], "zh-CN"],
      [["zh_CN"], "zh-CN"],
      [["nl"], "en"],
      [["nl", "de-AT"], "de"],
      [["!!bad tag", "fr-CA"], "fr"],
      [["DE_de"], "de"],
      [["x-@@-1"], "en"],
      [[], "en"],
    ];
    for (const [preferred, code] of cases) expect(matchLanguage(preferred), preferred.join(",")).toBe(code);
    expect(analyse("!!bad-tag")).toEqual({ language: "!!bad" });
  });

  it("reads a stored choice outside the list as English", () => {
    localStorage.setItem("noraltac.language", "klingon");
    expect(storedLanguageChoice()).toBe("en");
    localStorage.setItem("noraltac.language", "system");
    expect(storedLanguageChoice()).toBe("system");
    expect(resolveChoice("system", ["uk-UA"])).toBe("uk");
    expect(resolveChoice("pt-PT")).toBe("en");
  });

  it("changes the document language and the tray texts once the table is in", async () => {
    const sent: unknown[] = [];
    setTraySink((labels) => sent.push(labels));
    const change = setLanguage("ja");
    expect(localStorage.getItem("noraltac.language")).toBe("ja");
    await change;
    expect(document.documentElement.lang).toBe("ja");
    expect(currentLanguage()).toBe("ja");
    expect(sent).toEqual([
      { open: "Open Noral Tac", quit: "Quit", tooltip: "Noral Tac — your link library" },
      { open: ja.tray.open, quit: ja.tray.quit, tooltip: ja.tray.tooltip },
    ]);
    // A table already in switches at once; a table still coming changes nothing once a later
    // choice has been made.
    void setLanguage("en");
    expect(document.documentElement.lang).toBe("en");
    const late = setLanguage("ko");
    void setLanguage("ja");
    expect(document.documentElement.lang).toBe("ja");
    await late;
    expect(currentLanguage()).toBe("ja");
    expect(translate("tray.quit")).toBe(ja.tray.quit);
    expect(localStorage.getItem("noraltac.language")).toBe("ja");
  });

  it("starts in the stored language with its table in", async () => {
    localStorage.setItem("noraltac.language", "zh-CN");
    await startTranslations();
    expect(languageChoice()).toBe("zh-CN");
    expect(document.documentElement.lang).toBe("zh-CN");
    expect(translate("tray.open")).toBe(zh.tray.open);
    localStorage.setItem("noraltac.language", "system");
    await startTranslations();
    expect(languageChoice()).toBe("system");
    expect(currentLanguage()).toBe(matchLanguage(navigator.languages));
  });

  it("writes numbers and marks the page in the language of the table shown", async () => {
    const cases: [string, boolean, string, string][] = [
      ["en", true, "en", "1,717"],
      ["ja", true, "ja", "1,717"],
      ["de", false, "en", "1,717"],
      ["de", true, "de", "1.717"],
    ];
    for (const [code, withTable, lang, written] of cases) {
      await setLanguage(code);
      if (!withTable) i18next.removeResourceBundle(code, "translation");
      else if (!i18next.hasResourceBundle(code, "translation")) i18next.addResourceBundle(code, "translation", { add: { feedPerDay_other: "Etwa {{count, number}} neue Beiträge am Tag" } });
      await i18next.changeLanguage(code);
      expect(shownLanguage(), code).toBe(lang);
      expect(formatNumber(1717), code).toBe(written);
      expect(translate("add.feedPerDay", { count: 1717 }), code).toContain(written);
    }
  });

  it("writes a German count with a full stop between thousands", async () => {
    await setLanguage("de");
    expect(translate("toolbar.found", { count: 12345 })).toBe("12.345 Lesezeichen gefunden");
    expect(translate("toolbar.found", { count: 1 })).toBe("1 Lesezeichen gefunden");
    await setLanguage("ja");
    expect(translate("toolbar.found", { count: 12345 })).toContain("12,345");
  });

  it("offers English first and the rest by code", () => {
    const codes = LANGUAGES.map((language) => language.code);
    expect(codes[0]).toBe("en");
    expect(codes.slice(1)).toEqual([...codes.slice(1)].sort());
    expect(codes).toHaveLength(15);
  });
});

describe("texts", () => {
  it("fill placeholders, numbers in the interface language, and fall back to English, then the key", async () => {
    initTranslations();
    await setLanguage("de");
    i18next.addResource("de", "translation", "test.count", "{{count, number}} Lesezeichen");
    i18next.addResource("en", "translation", "test.english", "Only in English");
    expect(translate("test.count", { count: 12345 })).toBe("12.345 Lesezeichen");
    expect(translate("test.english")).toBe("Only in English");
    // A text without values, asked for before and after its table changes and the language
    // changes, follows both.
    expect(translate("tray.quit")).toBe("Beenden");
    i18next.addResource("de", "translation", "tray.quit", "Programm beenden");
    expect(translate("tray.quit")).toBe("Programm beenden");
    setLanguage("en");
    expect(translate("tray.quit")).toBe("Quit");
    void setLanguage("de");
    expect(translate("tray.quit")).toBe("Programm beenden");
    i18next.removeResourceBundle("de", "translation");
    expect(translate("tray.quit")).toBe("Quit");
    expect(translate("no.such.key")).toBe("no.such.key");
    expect(translate("errors.code.internal", { message: "<img src=x onerror=alert(1)>" })).toBe("Something went wrong: <img src=x onerror=alert(1)>");
  });

  it("fill texts with values as the library does, and follow a text's change", () => {
    initTranslations();
    setLanguage("en");
    const texts: Record<string, string> = {
      "probe.two": "{{a}} and {{ b }}, {{a}} again",
      "probe.format": "{{when, datetime}} by {{who}}",
      "probe.raw": "{{- who}} wrote",
      "probe.nested": "$t(tray.quit) for {{who}}",
      "probe.plain": "no places",
    };
    for (const [key, text] of Object.entries(texts)) i18next.addResource("en", "translation", key, text);
    const valueSets: Record<string, unknown>[] = [
      { a: "x", b: 2, who: "me", when: new Date(0) },
      { a: "{{b}}", b: "$& $1 {{a}}", who: "<b>" },
      { a: "only a" },
      { a: { toString: () => "object" }, b: null, who: undefined },
      { a: "x", b: "y", count: 1, who: "me" },
    ];
    for (const key of [...Object.keys(texts), "no.such.key", "errors.code.internal"]) {
      for (const values of valueSets) expect(translate(key, values), `${key} ${JSON.stringify(values)}`).toBe(i18next.t(key, values));
    }
    expect(translate("probe.two", { a: "x", b: 2 })).toBe("x and 2, x again");
    i18next.addResource("en", "translation", "probe.two", "{{b}} before {{a}}");
    expect(translate("probe.two", { a: "x", b: 2 })).toBe("2 before x");
  });

  it("choose plural forms as Intl.PluralRules does", () => {
    // Each table's forms, as the languages' plural rules name them.
    const forms: Record<string, string[]> = {
      en: ["one", "other"], de: ["one", "other"], tr: ["one", "other"],
      es: ["one", "many", "other"], fr: ["one", "many", "other"], it: ["one", "many", "other"], "pt-BR": ["one", "many", "other"],
      pl: ["one", "few", "many", "other"], ru: ["one", "few", "many", "other"], uk: ["one", "few", "many", "other"],
      sr: ["one", "few", "other"], "sr-Latn": ["one", "few", "other"],
      ja: ["other"], ko: ["other"], "zh-CN": ["other"],
    };
    const counts = [0, 1, 2, 3, 5, 11, 21, 22, 25, 101, 1000000, 1.5];
    for (const { code } of LANGUAGES) {
      const rules = new Intl.PluralRules(code);
      expect([...rules.resolvedOptions().pluralCategories].sort(), code).toEqual(expect.arrayContaining(forms[code]!));
      for (const category of rules.resolvedOptions().pluralCategories) {
        if (category !== "zero" && category !== "two") expect(forms[code], `${code} ${category}`).toContain(category);
      }
      const resources = Object.fromEntries(forms[code]!.map((form) => [`probe_${form}`, form]));
      i18next.addResources(code, "translation", resources);
      setLanguage(code);
      for (const count of counts) expect(translate("probe", { count }), `${code} ${count}`).toBe(rules.select(count));
    }
  });
});

describe("the English table", () => {
  const keys = Object.keys(table);

  it("has every plural key in both English forms and nothing else beside them", () => {
    expect(keys).toHaveLength(1894);
    for (const key of keys) {
      const plural = /^(.*)_(one|other)$/.exec(key);
      if (plural && !key.startsWith("add.dropImportTitle_")) {
        expect(table[`${plural[1]}_one`], key).toBeTypeOf("string");
        expect(table[`${plural[1]}_other`], key).toBeTypeOf("string");
      }
      expect(table[key]!.trim(), key).not.toBe("");
    }
  });

  it("writes apostrophes one way and each word in one spelling", () => {
    const texts = Object.values(table);
    for (const [key, text] of Object.entries(table)) expect(text.includes("'"), `${key}: ${text}`).toBe(false);
    // US spellings, as most of the table has them.
    const spellings: [RegExp, RegExp][] = [
      [/\bcolou?r/i, /\bcolour/i],
      [/\bfavou?rite/i, /\bfavourite/i],
      [/\bgr[ae]y\b/i, /\bgrey\b/i],
    ];
    for (const [word, british] of spellings) {
      const found = texts.filter((text) => word.test(text));
      expect(found.filter((text) => british.test(text)), String(word)).toEqual([]);
    }
  });

  it("holds every key the code uses", () => {
    const used = new Set<string>();
    const prefixes = new Set<string>();
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const file = path.join(dir, name);
        if (statSync(file).isDirectory()) walk(file);
        else if (/\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name)) {
          const source = readFileSync(file, "utf8");
          for (const match of source.matchAll(/\b(?:t|translate|this\.t)\(\s*"([a-zA-Z]+(?:\.[A-Za-z0-9_]+)+)"/g)) used.add(match[1]!);
          for (const match of source.matchAll(/\b(?:t|translate|this\.t)\(\s*`([a-zA-Z]+(?:\.[A-Za-z0-9_]+)*\.)\$\{/g)) prefixes.add(match[1]!);
        }
      }
    };
    walk(path.resolve(__dirname, ".."));
    expect(used.size).toBeGreaterThan(20);
    for (const key of used) expect(key in table || `${key}_one` in table, key).toBe(true);
    for (const prefix of prefixes) expect(keys.some((key) => key.startsWith(prefix)), prefix).toBe(true);
  });

  it("writes every placeholder as a name, or a name and \", number\"", () => {
    for (const [key, text] of Object.entries(table)) {
      const rest = text.replace(/\{\{([^{}]*)\}\}/g, (_, inner: string) => {
        expect(inner, key).toMatch(/^[A-Za-z]+(, number)?$/);
        return "";
      });
      expect(rest, key).not.toMatch(/\{\{|\}\}/);
    }
  });

  it("asks only for values that the code passes", () => {
    const names = (text: string) => [...text.matchAll(/\{\{([A-Za-z]+)/g)].map((match) => match[1]!);
    const texts = (key: string) => [table[key], table[`${key}_one`], table[`${key}_other`]].filter((text): text is string => text !== undefined);
    // The object literal after the key, cut at its closing brace; only its own top-level names count.
    const passed = (source: string, from: number): string[] | undefined => {
      const rest = source.slice(from);
      const open = /^\s*,\s*\{/.exec(rest);
      if (!open) return /^\s*\)/.test(rest) ? [] : undefined;
      let depth = 0;
      let top = "";
      for (const char of rest.slice(open[0].length - 1)) {
        if (char === "{" || char === "(" || char === "[") depth += 1;
        else if (char === "}" || char === ")" || char === "]") depth -= 1;
        if (depth === 0) break;
        if (depth === 1) top += char;
      }
      if (top.includes("...")) return undefined;
      return [...`,${top.slice(1)}`.matchAll(/,\s*([A-Za-z_$][\w$]*)\s*(?=[:,]|$)/g)].map((match) => match[1]!);
    };
    let checked = 0;
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const file = path.join(dir, name);
        if (statSync(file).isDirectory()) walk(file);
        else if (/\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name)) {
          const source = readFileSync(file, "utf8");
          for (const match of source.matchAll(/\b(?:t|translate|this\.t)\(\s*"([a-zA-Z]+(?:\.[A-Za-z0-9_]+)+)"/g)) {
            const given = passed(source, match.index! + match[0].length);
            if (given === undefined) continue;
            for (const text of texts(match[1]!)) {
              for (const wanted of names(text)) expect(given, `${path.relative(path.resolve(__dirname, ".."), file)}: ${match[1]} needs ${wanted}`).toContain(wanted);
            }
            checked += 1;
          }
        }
      }
    };
    walk(path.resolve(__dirname, ".."));
    expect(checked).toBeGreaterThan(20);
  });

  it("quotes the texts that the gate and the window bar show", () => {
    expect(table["gate.opening"]).toBe("Opening the library…");
    expect(table["window.close"]).toBe("Close window");
    expect(table["common.retry"]).toBe("Try again");
    expect(table["gate.reportFailed"]).toBe("Couldn’t copy. Select the report text manually.");
  });
});

vi.setConfig({ testTimeout: 20000 });
