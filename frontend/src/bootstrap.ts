// Runs once before the first render: the document marks, the application guards, the texts of
// the chosen language and the tray labels.

import { desktopSet, isDesktop, platform } from "./api/api";
import { setTraySink, startTranslations } from "./i18n/i18n";
import { readTheme } from "./prefs";
import { applyThemeMark, isDarkTheme, registerReaderPalettes, startSeasonMark, systemPrefersDark } from "./theme/theme";

export const EDITABLE_SELECTOR =
  "textarea, [contenteditable]:not([contenteditable=false]), input:not([type=checkbox], [type=radio], [type=button], [type=submit], [type=reset], [type=range], [type=color], [type=file], [type=image])";

export function platformMarks(userAgent: string, platformName: string): Record<string, string> {
  const marks: Record<string, string> = {};
  if (/Linux|X11/.test(userAgent) && !/Android/.test(userAgent)) marks["data-linux"] = "";
  if (platformName === "desktop" && /Mac/.test(userAgent)) marks["data-mac"] = "";
  if (platformName !== "desktop") marks["data-platform"] = platformName;
  return marks;
}

export function measureScrollbar(): void {
  const probe = document.createElement("div");
  probe.className = "pane-scroll";
  probe.style.cssText = "position:absolute;left:-10000px;top:-10000px;width:100px;height:40px;overflow-y:scroll;visibility:hidden";
  document.body.appendChild(probe);
  const room = Math.max(0, probe.offsetWidth - probe.clientWidth);
  probe.remove();
  document.documentElement.style.setProperty("--scrollbar-room", `${room}px`);
}

// Keys that would reload, print or save the page.
export function isSuppressedKey(event: Pick<KeyboardEvent, "code" | "key" | "ctrlKey" | "metaKey" | "altKey">): boolean {
  if (event.key === "F5" || event.code === "F5") return true;
  if ((event.ctrlKey || event.metaKey) && !event.altKey) {
    return event.code === "KeyR" || event.code === "KeyP" || event.code === "KeyS";
  }
  return false;
}

const NAVIGATION_KEYS = new Set(["Tab", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Home", "End", "PageUp", "PageDown"]);

export function installGuards(target: Window = window): void {
  target.addEventListener("contextmenu", (event) => {
    const element = event.target instanceof Element ? event.target : null;
    if (!element || !element.closest(EDITABLE_SELECTOR)) event.preventDefault();
  });
  target.addEventListener(
    "keydown",
    (event) => {
      if (isSuppressedKey(event)) event.preventDefault();
      if (NAVIGATION_KEYS.has(event.key)) document.documentElement.setAttribute("data-input", "keys");
    },
    { capture: true },
  );
  target.addEventListener("pointerdown", () => document.documentElement.setAttribute("data-input", "pointer"), {
    capture: true,
  });
}

// Resolves once the chosen language's texts are in, which the first render waits for.
export async function bootstrap(): Promise<void> {
  registerReaderPalettes();
  applyThemeMark(isDarkTheme(readTheme(), systemPrefersDark()));
  startSeasonMark();
  const root = document.documentElement;
  for (const [name, value] of Object.entries(platformMarks(navigator.userAgent, platform.platform))) {
    root.setAttribute(name, value);
  }
  if (isDesktop) {
    measureScrollbar();
    window.addEventListener("focus", measureScrollbar);
  }
  installGuards();
  await startTranslations();
  const tray = desktopSet;
  if (platform.capabilities.tray && tray) {
    setTraySink((labels) => {
      tray.setTrayLabels(labels).catch((failure: unknown) => console.error("Sending the tray labels failed", failure));
    });
  }
}
