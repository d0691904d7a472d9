// The sync status record turned into words: the short status of the Settings row, the
// banners with their actions, the problem texts, and the facts each dialog view reads.

import { sentenceGap, translate } from "../i18n/i18n";
import { clipForShow } from "../maintenance/plainText";

export interface SyncDevice {
  id: string;
  name: string;
  online?: boolean;
  is_hub?: boolean;
  status?: "active" | "pending" | "revoked" | string;
  last_seen?: string | null;
  platform?: string | null;
  app?: string | null;
  last_sync_at?: string | null;
}

export interface SyncPhase {
  state: "off" | "unavailable" | "connecting" | "pending" | "online" | "syncing" | "paused" | string;
  reason?: string;
  done?: number;
  total?: number;
}

export interface SyncNotice {
  id: string;
  kind: "device_added" | "started_over" | string;
  name?: string | null;
  by_name?: string | null;
  at?: string | null;
  device?: string | null;
}

export interface SyncRecord {
  enabled?: boolean;
  available?: boolean;
  phase?: SyncPhase;
  error?: string | null;
  device?: { id: string; name: string; status?: string } | null;
  devices?: SyncDevice[];
  hub?: string | null;
  is_hub?: boolean;
  pairing?: { role: "hub" | "asking" | string; peer: string; peer_name: string; code: string | null } | null;
  hub_change?: { role: "hub" | "asking" | string; peer: string; peer_name: string } | null;
  notices?: SyncNotice[];
  last_sync_at?: string | null;
  clock_offset_ms?: number | null;
  epoch?: number | null;
  update_from?: string | null;
  bookmarks?: number | null;
  seq?: number;
  [field: string]: unknown;
}

export type Tone = "ok" | "warn" | "sync";
export type ActionKind = "retry" | "update" | "startOver" | "addAgain" | "signIn" | "join" | "review";

export interface SyncBanner {
  id: string;
  tone: Tone;
  title: string;
  body: string;
  action?: { kind: ActionKind; label: string };
  notice?: SyncNotice;
}

// A device name from another computer (through the relay): no controls, no bidi overrides,
// at most 64 characters, as the name field allows.
export function deviceName(name: string | null | undefined): string {
  return clipForShow(name ?? "", 64).trim();
}

// ---- Devices -----------------------------------------------------------------------------------------

export function mainDevice(status: SyncRecord): SyncDevice | undefined {
  const devices = status.devices ?? [];
  return devices.find((d) => d.id === status.hub) ?? devices.find((d) => d.is_hub);
}

export function mainName(status: SyncRecord): string {
  if (status.pairing?.role === "asking" && status.pairing.peer_name) return deviceName(status.pairing.peer_name);
  const main = mainDevice(status);
  return main?.name ? deviceName(main.name) : translate("sync.pair.mainComputer");
}

export function computersText(status: SyncRecord): string {
  const count = Math.max(1, (status.devices ?? []).filter((d) => d.status === "active").length);
  return translate("sync.computers", { count });
}

export function othersOffline(status: SyncRecord): boolean {
  const others = (status.devices ?? []).filter((d) => d.status === "active" && d.id !== status.device?.id);
  return others.length > 0 && !others.some((d) => d.online);
}

export function deviceKind(platform: string | null | undefined): "phone" | "tablet" | "computer" {
  const name = (platform ?? "").trim().toLowerCase();
  if (name === "ios" || name === "android") return "phone";
  if (name === "ipados") return "tablet";
  return "computer";
}

const PLATFORMS: Record<string, string> = { macos: "macOS", windows: "Windows", linux: "Linux" };
export function platformName(platform: string | null | undefined): string {
  const given = (platform ?? "").trim();
  return PLATFORMS[given.toLowerCase()] ?? clipForShow(given, 32);
}

// Digits only; six of them as two groups of three.
export function pairingCode(code: string | null | undefined): string {
  const digits = (code ?? "").replace(/\D/g, "");
  return digits.length === 6 ? `${digits.slice(0, 3)} ${digits.slice(3)}` : digits;
}

export function shortId(id: string): string {
  const chars = [...id];
  return chars.length > 12 ? `${chars.slice(0, 4).join("")}…${chars.slice(-4).join("")}` : id;
}

// ---- Times ---------------------------------------------------------------------------------------------

export function relativeWhen(at: string, now: Date = new Date(), locale?: string): string {
  const seconds = (now.getTime() - new Date(at).getTime()) / 1000;
  if (!Number.isFinite(seconds)) return "";
  if (seconds < 60) return translate("sync.justNow");
  const format = new Intl.RelativeTimeFormat(locale, { numeric: "auto" });
  if (seconds < 3600) return format.format(-Math.round(seconds / 60), "minute");
  if (seconds < 86400) return format.format(-Math.round(seconds / 3600), "hour");
  return format.format(-Math.round(seconds / 86400), "day");
}

const numberUnit = (value: number, unit: string, locale: string | undefined, display: "long" | "short", extra: Intl.NumberFormatOptions = {}) =>
  new Intl.NumberFormat(locale, { style: "unit", unit, unitDisplay: display, ...extra }).format(value);

// The clock banner's amount: seconds under 90, minutes under 5400 s, hours under 129,600 s,
// else days; at least one second.
export function clockAmount(ms: number, locale?: string): string {
  const seconds = Math.max(1, Math.round(Math.abs(ms) / 1000));
  if (seconds < 90) return numberUnit(seconds, "second", locale, "long");
  if (seconds < 5400) return numberUnit(Math.round(seconds / 60), "minute", locale, "long");
  if (seconds < 129_600) return numberUnit(Math.round(seconds / 3600), "hour", locale, "long");
  return numberUnit(Math.round(seconds / 86400), "day", locale, "long");
}

// The details' clock: signed seconds with one decimal under 10 s, else larger units.
export function clockOffset(ms: number, locale?: string): string {
  const seconds = ms / 1000;
  const signed = { signDisplay: "always" as const };
  if (Math.abs(seconds) < 10) return numberUnit(seconds, "second", locale, "short", { ...signed, minimumFractionDigits: 1, maximumFractionDigits: 1 });
  if (Math.abs(seconds) < 90) return numberUnit(Math.round(seconds), "second", locale, "short", signed);
  if (Math.abs(seconds) < 5400) return numberUnit(Math.round(seconds / 60), "minute", locale, "short", signed);
  if (Math.abs(seconds) < 129_600) return numberUnit(Math.round(seconds / 3600), "hour", locale, "short", signed);
  return numberUnit(Math.round(seconds / 86400), "day", locale, "short", signed);
}

// Details' times: today the time, yesterday "yesterday" and the time, else day, month, time.
export function detailTime(at: string, now: Date = new Date(), locale?: string): string {
  const date = new Date(at);
  const time = new Intl.DateTimeFormat(locale, { hour: "numeric", minute: "2-digit" }).format(date);
  const day = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  const diff = Math.round((day(now) - day(date)) / 86400000);
  if (diff <= 0) return time;
  if (diff === 1) return translate("sync.detailsDialog.yesterday", { time });
  return new Intl.DateTimeFormat(locale, { day: "numeric", month: "short", hour: "numeric", minute: "2-digit" }).format(date);
}

// ---- Short status ------------------------------------------------------------------------------------------

const PAUSED_SHORT: Record<string, string> = {
  offline: "sync.short.offline",
  clock_skew: "sync.short.clock",
  update_needed: "sync.short.update",
  started_over: "sync.short.startedOver",
  revoked: "sync.short.removed",
  signed_out: "sync.short.signedOut",
  device_limit: "sync.short.deviceLimit",
};

export function shortStatus(status: SyncRecord | null | undefined, now: Date = new Date(), locale?: string): { tone: Tone; text: string } | undefined {
  if (!status?.enabled) return undefined;
  if (status.error === "pairing_update_needed") return { tone: "warn", text: translate("sync.short.update") };
  if (status.error) return { tone: "warn", text: translate("sync.short.problem") };
  const phase = status.phase ?? { state: "off" };
  switch (phase.state) {
    case "off":
      return undefined;
    case "unavailable":
      return { tone: "warn", text: translate("sync.short.stopped") };
    case "paused":
      return { tone: "warn", text: translate(PAUSED_SHORT[phase.reason ?? ""] ?? "sync.short.stopped") };
    case "pending":
      return { tone: "warn", text: translate("sync.short.waitingMain", { name: mainName(status) }) };
    case "connecting":
      return { tone: "sync", text: translate("sync.short.connecting") };
    case "syncing":
      return { tone: "sync", text: translate("sync.short.syncing") };
    case "online": {
      if (othersOffline(status)) return { tone: "warn", text: translate("sync.short.othersOffline") };
      const computers = computersText(status);
      return status.last_sync_at
        ? { tone: "ok", text: translate("sync.short.synced", { computers, when: relativeWhen(status.last_sync_at, now, locale) }) }
        : { tone: "ok", text: translate("sync.short.notYet", { computers }) };
    }
    default:
      return { tone: "warn", text: translate("sync.short.stopped") };
  }
}

// ---- Problems ------------------------------------------------------------------------------------------------

export const PROBLEM_CODES = [
  "pairing_rejected",
  "pairing_timeout",
  "pairing_bad_signature",
  "hub_offline",
  "pairing_busy",
  "pairing_update_needed",
  "pairing_hub_update_needed",
  "pairing_too_many_attempts",
  "untrusted_hub",
  "not_allowed",
  "relay_refused",
  "peer_error",
  "library_failed",
  "library_replaced",
  "hub_change_denied",
  "hub_change_timeout",
  "stale_sign_in",
  "start_over_unavailable",
  "key_lost",
] as const;

const RETRY = new Set(["pairing_rejected", "pairing_timeout", "pairing_bad_signature", "pairing_hub_update_needed", "pairing_too_many_attempts", "relay_refused", "peer_error", "library_failed"]);
const START_OVER = new Set(["hub_offline", "untrusted_hub", "stale_sign_in", "start_over_unavailable"]);

export function problemTexts(code: string, name: string): { title: string; body: string } {
  const known = (PROBLEM_CODES as readonly string[]).includes(code) ? code : "peer_error";
  return { title: translate(`sync.problem.${known}`, { name }), body: translate(`sync.problem.${known}Body`, { name }) };
}

export function problemAction(code: string, isHub: boolean): ActionKind | undefined {
  if (RETRY.has(code)) return "retry";
  if (code === "pairing_update_needed") return "update";
  if (START_OVER.has(code)) return isHub ? undefined : "startOver";
  if (code === "library_replaced") return "addAgain";
  return undefined;
}

export function actionLabel(kind: ActionKind): string {
  switch (kind) {
    case "retry":
      return translate("common.retry");
    case "update":
      return translate("sync.banner.updateAction");
    case "startOver":
      return translate("sync.banner.startOver");
    case "addAgain":
      return translate("sync.banner.addAgain");
    case "signIn":
      return translate("sync.banner.signIn");
    case "join":
      return translate("sync.banner.join");
    case "review":
      return translate("sync.banner.review");
  }
}

const banner = (id: string, tone: Tone, title: string, body: string, action?: ActionKind, notice?: SyncNotice): SyncBanner => ({
  id,
  tone,
  title,
  body,
  ...(action ? { action: { kind: action, label: actionLabel(action) } } : {}),
  ...(notice ? { notice } : {}),
});

function startedOverTitle(notice: SyncNotice | undefined): string {
  const by = notice?.by_name ?? notice?.name;
  return by ? translate("sync.banner.startedOver", { name: deviceName(by) }) : translate("sync.banner.startedOverSomewhere");
}

// ---- Banners -----------------------------------------------------------------------------------------------------

function mainBanner(status: SyncRecord, now: Date, locale?: string): SyncBanner {
  const name = mainName(status);
  const isHub = Boolean(status.is_hub);
  if (status.error) {
    const texts = problemTexts(status.error, name);
    return banner(`problem:${status.error}`, "warn", texts.title, texts.body, problemAction(status.error, isHub));
  }
  const phase = status.phase ?? { state: "off" };
  if (phase.state === "paused") {
    switch (phase.reason) {
      case "offline":
        return banner("paused:offline", "sync", translate("sync.banner.offline"), translate("sync.banner.offlineBody"));
      case "clock_skew": {
        const offset = status.clock_offset_ms;
        const title = typeof offset === "number" && Math.abs(offset) >= 500 ? translate("sync.banner.clockBy", { amount: clockAmount(offset, locale) }) : translate("sync.banner.clock");
        return banner("paused:clock_skew", "warn", title, translate("sync.banner.clockBody"), "retry");
      }
      case "update_needed":
        return banner(
          "paused:update_needed",
          "warn",
          translate("sync.banner.update"),
          status.update_from ? translate("sync.banner.updateFrom", { name: deviceName(status.update_from) }) : translate("sync.banner.updateBody"),
          "update",
        );
      case "revoked":
        return banner("paused:revoked", "warn", translate("sync.banner.revoked"), translate("sync.banner.revokedBody"), "addAgain");
      case "device_limit":
        return banner("paused:device_limit", "warn", translate("sync.banner.deviceLimit"), translate("sync.banner.deviceLimitBody"), "retry");
      case "replaced":
        return banner("paused:replaced", "warn", translate("sync.banner.replaced"), translate("sync.banner.replacedBody"), "retry");
      case "signed_out":
        return banner("paused:signed_out", "warn", translate("sync.banner.signedOut"), translate("sync.banner.signedOutBody"), "signIn");
      case "started_over": {
        const notice = (status.notices ?? []).find((n) => n.kind === "started_over");
        return banner("paused:started_over", "warn", startedOverTitle(notice), translate("sync.banner.startedOverBody"), "join");
      }
      default:
        return banner(`paused:${phase.reason ?? ""}`, "warn", translate("sync.short.stopped"), "", "retry");
    }
  }
  if (phase.state === "unavailable") {
    if (phase.reason === "no_service") return banner("unavailable:no_service", "warn", translate("sync.banner.noService"), translate("sync.banner.noServiceBody", { site: "noraltac.app" }));
    return banner("unavailable", "sync", translate("sync.banner.notReady"), translate("sync.banner.notReadyBody"));
  }
  if (phase.state === "connecting" || phase.state === "off") return banner("connecting", "sync", translate("sync.banner.connecting"), translate("sync.banner.connectingBody"));
  if (phase.state === "pending") return banner("pending", "warn", translate("sync.banner.pending", { name }), translate("sync.banner.pendingBody", { name }), "retry");
  if (phase.state === "syncing") return banner("syncing", "sync", translate("sync.banner.syncing"), translate("sync.banner.syncingBody", { done: phase.done ?? 0, total: phase.total ?? 0 }));
  if (status.hub_change?.role === "asking") {
    const peer = deviceName(status.hub_change.peer_name) || name;
    return banner("askingMain", "sync", translate("sync.banner.askingMain", { name: peer }), translate("sync.banner.askingMainBody", { name: peer }));
  }
  if (othersOffline(status)) return banner("othersOffline", "warn", translate("sync.banner.othersOffline"), translate("sync.banner.othersOfflineBody"));
  const title = status.last_sync_at ? translate("sync.banner.synced", { when: relativeWhen(status.last_sync_at, now, locale) }) : translate("sync.banner.notSynced");
  const main = mainDevice(status);
  let body: string;
  if (!isHub && main && main.id !== status.device?.id && !main.online) body = translate("sync.banner.mainOffline", { name });
  else if (typeof status.bookmarks === "number") body = translate("sync.banner.syncedBody", { computers: computersText(status), bookmarks: translate("sync.bookmarks", { count: status.bookmarks }) });
  else body = computersText(status);
  return banner("synced", "ok", title, body);
}

export function syncBanners(status: SyncRecord, now: Date = new Date(), locale?: string): SyncBanner[] {
  const notices = status.notices ?? [];
  const main = mainBanner(status, now, locale);
  const list: SyncBanner[] = [];
  const droppedMain = main.id === "paused:started_over" && notices.some((n) => n.kind === "started_over");
  if (!droppedMain) list.push(main);
  for (const notice of notices) {
    if (notice.kind === "device_added") {
      const name = deviceName(notice.name);
      const when = notice.at ? relativeWhen(notice.at, now, locale) : "";
      const body = notice.by_name ? translate("sync.banner.addedBy", { name: deviceName(notice.by_name), when }) : translate("sync.banner.addedAt", { when });
      list.push(banner(`notice:${notice.id}`, "ok", translate("sync.banner.added", { name }), body, "review", notice));
    } else if (notice.kind === "started_over") {
      list.push(banner(`notice:${notice.id}`, "warn", startedOverTitle(notice), translate("sync.banner.startedOverBody"), "join", notice));
    }
  }
  return list;
}

// ---- Which view the dialog shows ------------------------------------------------------------------------------------

export type SyncView = "setup" | "pairHub" | "mainAsked" | "waiting" | "receiving" | "overview";

export function dialogView(status: SyncRecord): SyncView {
  const phase = status.phase?.state ?? "off";
  if (!status.enabled || phase === "off") return "setup";
  if (status.is_hub && status.pairing?.role === "hub" && status.pairing.code) return "pairHub";
  if (status.is_hub && status.hub_change?.role === "hub") return "mainAsked";
  const pendingDevice = status.device?.status === "pending";
  const updating = phase === "paused" && status.phase?.reason === "update_needed";
  if (status.pairing?.role === "asking" || phase === "pending" || (pendingDevice && updating)) return "waiting";
  if (!status.is_hub && phase === "syncing" && !status.last_sync_at) return "receiving";
  return "overview";
}

// What asks this computer for attention: a pairing code shown on the main computer, or a
// request to become the main computer. One key per request, so the dialog opens once for it.
export function attentionKey(status: SyncRecord | null | undefined): string | null {
  if (!status?.enabled || !status.is_hub) return null;
  if (status.pairing?.role === "hub" && status.pairing.code) return `pair:${status.pairing.peer}:${status.pairing.code}`;
  if (status.hub_change?.role === "hub") return `main:${status.hub_change.peer}`;
  return null;
}

// ---- Set-up and start over ------------------------------------------------------------------------------------------

// The name field's text for `enable_sync`: an emptied field leaves the name to the computer.
export function setupName(field: string): string | null {
  const trimmed = field.trim();
  return trimmed === "" ? null : trimmed;
}

export function startOverDigits(field: string): string {
  return field.replace(/\D/g, "");
}

export function startOverEnabled(field: string): boolean {
  return startOverDigits(field).length >= 6;
}

export interface SyncAccount {
  main_name: string | null;
  main_online: boolean | null;
  main_last_seen: string | null;
}

export function setupLead(account: SyncAccount | null | undefined, now: Date = new Date(), locale?: string): string {
  if (!account) return translate("sync.setup.leadNeutral");
  if (!account.main_name) return translate("sync.setup.lead");
  const name = deviceName(account.main_name);
  const seen = account.main_last_seen ? new Date(account.main_last_seen) : null;
  const age = seen && Number.isFinite(seen.getTime()) ? now.getTime() - seen.getTime() : null;
  if (account.main_online || age === null || age <= 15 * 60_000) return translate("sync.setup.leadJoin", { name });
  const when = relativeWhen(account.main_last_seen!, now, locale);
  if (age >= 86_400_000) return translate("sync.setup.leadJoinAway", { name, when });
  return translate("sync.setup.leadJoinOffline", { name, when });
}

export function detailsState(status: SyncRecord, now: Date = new Date(), locale?: string): string {
  const phase = status.phase?.state ?? "off";
  const head = phase === "paused" || phase === "unavailable" ? (shortStatus({ ...status, error: null }, now, locale)?.text ?? translate(`sync.detailsDialog.phase.${phase}`)) : translate(`sync.detailsDialog.phase.${phase}`, { defaultValue: phase });
  const tail = status.last_sync_at ? translate("sync.detailsDialog.stateSynced", { when: relativeWhen(status.last_sync_at, now, locale) }) : translate("sync.detailsDialog.stateNever");
  return head + sentenceGap() + tail;
}
