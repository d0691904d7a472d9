import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import ja from "./ja.json";
import { LanguageSelect } from "./LanguageSelect";
import { currentLanguage, initTranslations, setLanguage } from "./i18n";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
initTranslations();

afterEach(async () => {
  localStorage.clear();
  await act(() => setLanguage("en"));
  document.body.innerHTML = "";
});

describe("the language setting", () => {
  it("offers the system's language and every language by its own name, and switches on a choice", async () => {
    const host = document.body.appendChild(document.createElement("div"));
    const root = createRoot(host);
    await act(async () => root.render(createElement(LanguageSelect)));
    const select = host.querySelector("select")!;
    const options = [...select.options].map((option) => [option.value, option.text]);
    expect(options[0]).toEqual(["system", "System — English"]);
    expect(options.slice(1, 4)).toEqual([["en", "English"], ["de", "Deutsch"], ["es", "Español"]]);
    expect(options).toHaveLength(16);
    expect(select.value).toBe("en");
    await act(async () => {
      select.value = "ja";
      select.dispatchEvent(new Event("change", { bubbles: true }));
      await vi.waitFor(() => expect(document.documentElement.lang).toBe("ja"));
    });
    expect(localStorage.getItem("noraltac.language")).toBe("ja");
    expect(currentLanguage()).toBe("ja");
    expect(select.value).toBe("ja");
    expect(document.documentElement.lang).toBe("ja");
    expect(select.options[0]!.text).toBe(ja.settings.languageSystem.replace("{{name}}", "English"));
    act(() => root.unmount());
  });
});
