// The words that describe the browser connection everywhere in the window (sidebar row,
// settings, notifications, the connect dialog), worked out from the capture status.

import { translate } from "../i18n/i18n";
import { timeWords } from "../settings/settingsText";

export interface BrowserRow {
  browser: string;
  recent?: boolean;
  compatible?: boolean;
  extension_version?: string | null;
  extension_protocol?: number | null;
  last_seen?: string | null;
}

export interface CaptureStatus {
  state?: string;
  problem?: string | null;
  detail?: string | null;
  days_silent?: number | null;
  protocol?: number | null;
  system?: string | null;
  last_capture?: { at: string; browser: string } | null;
  browsers?: BrowserRow[] | null;
}

export type System = "windows" | "macos" | "linux" | string;

const NAMES: Record<string, string> = { chrome: "Chrome", edge: "Edge", firefox: "Firefox", safari: "Safari", chromium: "Chromium" };

// A browser the status names but this table does not know is shown by its own word.
export function browserLabel(id: string): string {
  return NAMES[id] ?? id;
}

export function offeredBrowsers(system: System): string[] {
  if (system === "macos") return ["safari", "chrome", "edge", "chromium", "firefox"];
  if (system === "linux") return ["chrome", "edge", "chromium", "firefox"];
  return ["chrome", "edge", "firefox"];
}

// The rows shown: Safari only on macOS.
export function shownRows(status: CaptureStatus | null | undefined): BrowserRow[] {
  const rows = Array.isArray(status?.browsers) ? status!.browsers! : [];
  return rows.filter((row) => row && typeof row.browser === "string" && (row.browser !== "safari" || status?.system === "macos"));
}

export function captureColour(status: CaptureStatus | null | undefined): "green" | "ochre" | "danger" | "faint" {
  switch (status?.state) {
    case "connected":
      return "green";
    case "lost":
    case "incompatible":
      return "ochre";
    case "failing":
      return "danger";
    default:
      return "faint";
  }
}

export function silentDays(status: CaptureStatus | null | undefined): number {
  const days = status?.days_silent;
  return typeof days === "number" && Number.isFinite(days) ? days : 3;
}

// The first recent, incompatible browser speaks a newer protocol than the application.
export function appIsOlder(status: CaptureStatus | null | undefined): boolean {
  const row = shownRows(status).find((entry) => entry.recent && entry.compatible === false);
  if (!row) return false;
  return typeof row.extension_protocol === "number" && typeof status?.protocol === "number" && row.extension_protocol > status.protocol;
}

export function captureHeadline(status: CaptureStatus | null | undefined): string {
  switch (status?.state) {
    case "connected":
      return translate("browser.ready");
    case "lost":
      return translate("browser.lost", { count: silentDays(status) });
    case "incompatible":
      return translate(appIsOlder(status) ? "browser.updateApp" : "browser.update");
    case "failing":
      return translate("browser.failing");
    case "none":
      return translate("browser.notConnected");
    default:
      return translate("browser.checking");
  }
}

const PROBLEMS = new Set(["channel", "registration", "host_missing"]);

function problemOf(status: CaptureStatus | null | undefined): string {
  const problem = status?.problem;
  return typeof problem === "string" && PROBLEMS.has(problem) ? problem : "channel";
}

export function captureProblemText(status: CaptureStatus | null | undefined): string {
  return translate(`browser.problem_${problemOf(status)}${status?.system === "linux" ? "_linux" : ""}`);
}

export function captureBannerText(status: CaptureStatus | null | undefined): string {
  const problem = problemOf(status);
  if (problem === "registration" && status?.system === "linux") return translate("browser.banner_registration_linux");
  return translate(`browser.banner_${problem}`);
}

export function connectedBrowsers(status: CaptureStatus | null | undefined): string {
  return shownRows(status)
    .filter((row) => row.recent && row.compatible)
    .map((row) => browserLabel(row.browser))
    .join(", ");
}

export function lastSaveText(status: CaptureStatus | null | undefined, now: Date = new Date()): string {
  const last = status?.last_capture;
  const words = last ? timeWords(last.at, now) : null;
  if (!last || !words) return translate("browser.noSaves");
  const browser = browserLabel(last.browser);
  return words.today ? translate("browser.lastSavedToday", { time: words.time, browser }) : translate("browser.lastSavedOn", { date: words.date, time: words.time, browser });
}

// The plain-text report the settings copy for a bug report.
export function captureReport(status: CaptureStatus | null | undefined, version: string | null): string {
  const lines = [`Noral Tac ${version ?? "?"}`];
  const state = status?.state ?? "unknown";
  lines.push(`Capture: ${state}${status?.problem ? ` (${status.problem})` : ""}`);
  if (status?.detail) lines.push(`Detail: ${status.detail}`);
  lines.push(`Protocol: ${status?.protocol ?? "?"}, system: ${status?.system ?? "?"}`);
  for (const row of shownRows(status)) {
    lines.push(`${browserLabel(row.browser)}: extension ${row.extension_version || "?"}, protocol ${row.extension_protocol ?? "?"}, last seen ${row.last_seen ?? "?"}`);
  }
  return lines.join("\n");
}

// The tab the connect dialog opens on.
export function firstBrowser(status: CaptureStatus | null | undefined, system: System): string {
  const offered = offeredBrowsers(system);
  const last = status?.last_capture?.browser;
  if (last && offered.includes(last)) return last;
  const recent = shownRows(status).find((row) => row.recent && offered.includes(row.browser));
  return recent ? recent.browser : offered[0]!;
}

// The sidebar's browser row: its text, dot and whether it is drawn in the danger colour.
export function sidebarBrowserRow(status: CaptureStatus | null | undefined): { text: string; colour: ReturnType<typeof captureColour>; danger: boolean } {
  const colour = captureColour(status);
  if (status?.state === "connected") return { text: connectedBrowsers(status) ? translate("browser.connectedTo", { browsers: connectedBrowsers(status) }) : captureHeadline(status), colour, danger: false };
  if (status?.state === "none" || !status?.state) return { text: translate("browser.connectRow"), colour, danger: false };
  return { text: captureHeadline(status), colour, danger: status.state === "failing" };
}
