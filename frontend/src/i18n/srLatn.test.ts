import { readFileSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { LANGUAGE_NAME, latinTable, latinTableText, toLatin } from "../../scripts/sr-latn.mjs";

describe("the Serbian Latin table", () => {
  it("writes each Cyrillic letter as its Latin letter or digraph", () => {
    const cases: [string, string][] = [
      ["абвгдђежзијклљмнњопрстћуфхцчџш", "abvgdđežzijklljmnnjoprstćufhcčdžš"],
      ["Љубав, Њива, Џеп", "Ljubav, Njiva, Džep"],
      ["ЉУБАВ ЊИВА ЏЕП", "LJUBAV NJIVA DŽEP"],
      ["Љ. Њ – Џ", "Lj. Nj – Dž"],
      ["Ђорђе, Ћирилица, Шума, Жир, Чаша", "Đorđe, Ćirilica, Šuma, Žir, Čaša"],
      ["„Отпад“ — 30 дана · 2 MB…", "„Otpad“ — 30 dana · 2 MB…"],
    ];
    for (const [cyrillic, latin] of cases) expect(toLatin(cyrillic), cyrillic).toBe(latin);
  });

  it("leaves placeholders, key names and Latin words as they are", () => {
    expect(toLatin("{{count, number}} обележивача у „{{name}}“")).toBe("{{count, number}} obeleživača u „{{name}}“");
    expect(toLatin("Noral Tac, ChatGPT и MCP-ом, https://s3.example.com, Ctrl")).toBe("Noral Tac, ChatGPT i MCP-om, https://s3.example.com, Ctrl");
    expect(latinTable({ language: { name: "Српски (ћирилица)" }, add: { dropImportTitle_ntac: "Листа", feedPerDay_few: "Око {{count, number}}" } })).toEqual({
      language: { name: LANGUAGE_NAME },
      add: { dropImportTitle_ntac: "Lista", feedPerDay_few: "Oko {{count, number}}" },
    });
  });

  it("is committed as the script writes it from the Cyrillic table", () => {
    const read = (file: string) => readFileSync(path.join(__dirname, file), "utf8");
    expect(read("sr-Latn.json") === latinTableText(read("sr.json")), "run node scripts/sr-latn.mjs").toBe(true);
  });
});
