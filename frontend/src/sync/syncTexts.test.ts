import { describe, expect, it } from "vitest";
import { initTranslations } from "../i18n/i18n";
import { newerSync } from "../library/statusHooks";
import {
  attentionKey,
  clockAmount,
  clockOffset,
  deviceKind,
  deviceName,
  dialogView,
  pairingCode,
  platformName,
  problemAction,
  PROBLEM_CODES,
  setupLead,
  setupName,
  shortId,
  shortStatus,
  startOverDigits,
  startOverEnabled,
  syncBanners,
  type SyncRecord,
} from "./syncTexts";

initTranslations();
const now = new Date("2026-12-17T12:00:00Z");
const ago = (minutes: number) => new Date(now.getTime() - minutes * 60_000).toISOString();
const me = { id: "dev-me", name: "Laptop", online: true, status: "active", platform: "linux", last_sync_at: ago(5) };
const hub = { id: "dev-hub", name: "Desk", online: true, is_hub: true, status: "active", platform: "windows", last_sync_at: ago(5) };
const base = (extra: Partial<SyncRecord> = {}): SyncRecord => ({
  enabled: true,
  available: true,
  phase: { state: "online" },
  error: null,
  device: { id: "dev-me", name: "Laptop", status: "active" },
  devices: [me, hub],
  hub: "dev-hub",
  is_hub: false,
  pairing: null,
  hub_change: null,
  notices: [],
  last_sync_at: ago(5),
  clock_offset_ms: null,
  epoch: 3,
  bookmarks: 1234,
  seq: 1,
  ...extra,
});

describe("the short sync status", () => {
  it("words every phase and reason", () => {
    const cases: [Partial<SyncRecord>, [string, string] | undefined][] = [
      [{ enabled: false }, undefined],
      [{ phase: { state: "off" } }, undefined],
      [{ phase: { state: "unavailable", reason: "no_service" } }, ["warn", "Paused · open Manage to see why"]],
      [{ phase: { state: "unavailable", reason: "library_not_ready" } }, ["warn", "Paused · open Manage to see why"]],
      [{ phase: { state: "paused", reason: "offline" } }, ["warn", "Waiting · this computer is offline"]],
      [{ phase: { state: "paused", reason: "clock_skew" } }, ["warn", "Paused · check your clock"]],
      [{ phase: { state: "paused", reason: "update_needed" } }, ["warn", "Paused · update Noral Tac"]],
      [{ phase: { state: "paused", reason: "started_over" } }, ["warn", "Paused · sync was started over on another computer"]],
      [{ phase: { state: "paused", reason: "revoked" } }, ["warn", "Stopped · this computer was removed"]],
      [{ phase: { state: "paused", reason: "signed_out" } }, ["warn", "Paused · sign in again"]],
      [{ phase: { state: "paused", reason: "device_limit" } }, ["warn", "Paused · too many computers"]],
      [{ phase: { state: "paused", reason: "replaced" } }, ["warn", "Paused · open Manage to see why"]],
      [{ phase: { state: "pending" } }, ["warn", "Waiting for Desk to approve this computer"]],
      [{ phase: { state: "pending" }, pairing: { role: "asking", peer: "dev-hub", peer_name: "Office PC", code: null } }, ["warn", "Waiting for Office PC to approve this computer"]],
      [{ phase: { state: "pending" }, devices: [me], hub: null }, ["warn", "Waiting for the main computer to approve this computer"]],
      [{ phase: { state: "connecting" } }, ["sync", "Connecting…"]],
      [{ phase: { state: "syncing", done: 3, total: 9 } }, ["sync", "Syncing…"]],
      [{ devices: [me, { ...hub, online: false }] }, ["warn", "Waiting · your other computers are offline"]],
      [{}, ["ok", "On · 2 computers · synced 5 minutes ago"]],
      [{ last_sync_at: ago(0.5) }, ["ok", "On · 2 computers · synced just now"]],
      [{ last_sync_at: null }, ["ok", "On · 2 computers · not synced yet"]],
      [{ devices: [me], hub: "dev-me", is_hub: true, last_sync_at: ago(60 * 26) }, ["ok", "On · 1 computer · synced yesterday"]],
      [{ error: "pairing_update_needed" }, ["warn", "Paused · update Noral Tac"]],
      [{ error: "relay_refused" }, ["warn", "Needs your attention · open Manage"]],
    ];
    for (const [extra, expected] of cases) {
      const got = shortStatus(base(extra), now, "en");
      expect(got ? [got.tone, got.text] : undefined, JSON.stringify(extra)).toEqual(expected);
    }
  });
});

describe("the sync banners", () => {
  const main = (extra: Partial<SyncRecord>) => syncBanners(base(extra), now, "en")[0];

  it("turns every problem code into its texts and action", () => {
    const actions: Record<string, [string | undefined, string | undefined]> = {
      pairing_rejected: ["retry", "retry"],
      pairing_timeout: ["retry", "retry"],
      pairing_bad_signature: ["retry", "retry"],
      hub_offline: ["startOver", undefined],
      pairing_busy: [undefined, undefined],
      pairing_update_needed: ["update", "update"],
      pairing_hub_update_needed: ["retry", "retry"],
      pairing_too_many_attempts: ["retry", "retry"],
      untrusted_hub: ["startOver", undefined],
      not_allowed: [undefined, undefined],
      relay_refused: ["retry", "retry"],
      peer_error: ["retry", "retry"],
      library_failed: ["retry", "retry"],
      library_replaced: ["addAgain", "addAgain"],
      hub_change_denied: [undefined, undefined],
      hub_change_timeout: [undefined, undefined],
      stale_sign_in: ["startOver", undefined],
      start_over_unavailable: ["startOver", undefined],
      key_lost: [undefined, undefined],
    };
    expect(Object.keys(actions).sort()).toEqual([...PROBLEM_CODES].sort());
    for (const code of PROBLEM_CODES) {
      const [elsewhere, onMain] = actions[code]!;
      expect(problemAction(code, false), code).toBe(elsewhere);
      // No start over on the main computer itself.
      expect(problemAction(code, true), `${code} on the main`).toBe(onMain);
      const shown = main({ error: code });
      expect(shown?.id).toBe(`problem:${code}`);
      expect(shown?.tone).toBe("warn");
      expect(shown?.action?.kind).toBe(elsewhere);
      expect(shown?.title).not.toMatch(/sync\.|\{\{/);
      expect(shown?.body).not.toMatch(/sync\.|\{\{/);
    }
    expect(main({ error: "pairing_rejected" })).toMatchObject({ title: "Desk didn’t approve this computer", body: "Try again and check that both computers show the same code." });
    expect(main({ error: "hub_offline", is_hub: true })?.action).toBeUndefined();
    expect(main({ error: "key_lost", devices: [me], hub: null })?.body).toBe("Its key file was damaged. Nothing new arrives until the main computer is online and sends the key again.");
  });

  it("words each phase's banner", () => {
    const cases: [Partial<SyncRecord>, string, string, string, string | undefined][] = [
      [{ phase: { state: "paused", reason: "offline" } }, "sync", "Offline", "Changes wait on this computer and go out when it’s back online.", undefined],
      [{ phase: { state: "paused", reason: "clock_skew" }, clock_offset_ms: 400 }, "warn", "This computer’s clock is off", "Set the right time to keep syncing.", "retry"],
      [{ phase: { state: "paused", reason: "clock_skew" }, clock_offset_ms: -1340 }, "warn", "This computer’s clock is 1 second off", "Set the right time to keep syncing.", "retry"],
      [{ phase: { state: "paused", reason: "clock_skew" }, clock_offset_ms: 600_000 }, "warn", "This computer’s clock is 10 minutes off", "Set the right time to keep syncing.", "retry"],
      [{ phase: { state: "paused", reason: "update_needed" }, update_from: "Desk" }, "warn", "Update Noral Tac to keep syncing", "Desk has a newer version.", "update"],
      [{ phase: { state: "paused", reason: "update_needed" } }, "warn", "Update Noral Tac to keep syncing", "Another of your computers has a newer version.", "update"],
      [{ phase: { state: "paused", reason: "revoked" } }, "warn", "This computer was removed from sync", "Its library stays here. Add it again to sync it.", "addAgain"],
      [{ phase: { state: "paused", reason: "device_limit" } }, "warn", "Too many computers", "Your account has as many computers as sync allows. Remove one on the main computer.", "retry"],
      [{ phase: { state: "paused", reason: "replaced" } }, "warn", "Sync runs in another copy of Noral Tac", "Close the other copy, then try again here.", "retry"],
      [{ phase: { state: "paused", reason: "signed_out" } }, "warn", "Sign in again to keep syncing", "The sign-in to your account has expired. Sign in again and sync goes on.", "signIn"],
      [{ phase: { state: "paused", reason: "started_over" } }, "warn", "Sync was started over from another computer", "Join again and your bookmarks merge back.", "join"],
      [{ phase: { state: "unavailable", reason: "no_service" } }, "warn", "This build has no sync", "Sync comes with the builds from noraltac.app.", undefined],
      [{ phase: { state: "unavailable", reason: "library_not_ready" } }, "sync", "The library isn’t open yet", "Sync starts once the library is open.", undefined],
      [{ phase: { state: "connecting" } }, "sync", "Connecting…", "Changes wait on this computer until it connects.", undefined],
      [{ phase: { state: "pending" } }, "warn", "Waiting for Desk", "Approve this computer on Desk, the main computer.", "retry"],
      [{ phase: { state: "syncing", done: 1200, total: 3400 } }, "sync", "Syncing…", "1,200 of 3,400 changes", undefined],
      [{ hub_change: { role: "asking", peer: "dev-hub", peer_name: "Desk" } }, "sync", "Waiting for Desk", "Allow it on Desk to make this the main computer.", undefined],
      [{ devices: [me, { ...hub, online: false }], is_hub: true, hub: "dev-me" }, "warn", "Your other computers are offline", "Changes wait here until one of them is online.", undefined],
      [{ devices: [me, { ...hub, online: false }, { ...hub, id: "dev-3", name: "Tablet", is_hub: false, online: true }] }, "ok", "Synced 5 minutes ago", "Desk, the main computer, is offline. It catches up when it’s back.", undefined],
      [{}, "ok", "Synced 5 minutes ago", "2 computers · 1,234 bookmarks", undefined],
      [{ bookmarks: 1, last_sync_at: null }, "ok", "Not synced yet", "2 computers · 1 bookmark", undefined],
      [{ bookmarks: null }, "ok", "Synced 5 minutes ago", "2 computers", undefined],
    ];
    for (const [extra, tone, title, body, action] of cases) {
      const shown = main(extra);
      expect([shown?.tone, shown?.title, shown?.body, shown?.action?.kind], JSON.stringify(extra)).toEqual([tone, title, body, action]);
    }
  });

  it("adds the notices and drops the started-over pause when its notice is there", () => {
    const notices = [
      { id: "n1", kind: "device_added", name: "Phone", by_name: "Desk", at: ago(10) },
      { id: "n2", kind: "device_added", name: "Old", at: ago(60 * 50) },
      { id: "n3", kind: "started_over", by_name: "Desk\u202e321" },
    ];
    const list = syncBanners(base({ phase: { state: "paused", reason: "started_over" }, notices }), now, "en");
    expect(list.map((b) => [b.id, b.tone, b.title, b.body, b.action?.label])).toEqual([
      ["notice:n1", "ok", "Phone was added", "Desk added it 10 minutes ago.", "Review"],
      ["notice:n2", "ok", "Old was added", "It was added 2 days ago.", "Review"],
      ["notice:n3", "warn", "Sync was started over from Desk 321", "Join again and your bookmarks merge back.", "Join…"],
    ]);
  });
});

describe("the sync dialog's facts", () => {
  it("chooses the view", () => {
    const cases: [Partial<SyncRecord>, string][] = [
      [{ enabled: false }, "setup"],
      [{ phase: { state: "off" } }, "setup"],
      [{ is_hub: true, pairing: { role: "hub", peer: "p", peer_name: "New", code: "123456" } }, "pairHub"],
      [{ is_hub: true, pairing: { role: "hub", peer: "p", peer_name: "New", code: null } }, "overview"],
      [{ is_hub: true, hub_change: { role: "hub", peer: "p", peer_name: "Laptop" } }, "mainAsked"],
      [{ pairing: { role: "asking", peer: "dev-hub", peer_name: "Desk", code: "123456" } }, "waiting"],
      [{ phase: { state: "pending" } }, "waiting"],
      [{ phase: { state: "paused", reason: "update_needed" }, device: { id: "dev-me", name: "Laptop", status: "pending" } }, "waiting"],
      [{ phase: { state: "paused", reason: "update_needed" } }, "overview"],
      [{ phase: { state: "syncing", done: 1, total: 9 }, last_sync_at: null }, "receiving"],
      [{ phase: { state: "syncing", done: 1, total: 9 } }, "overview"],
      [{}, "overview"],
    ];
    for (const [extra, view] of cases) expect(dialogView(base(extra)), JSON.stringify(extra)).toBe(view);
    expect(attentionKey(base({ is_hub: true, pairing: { role: "hub", peer: "p", peer_name: "New", code: "123456" } }))).toBe("pair:p:123456");
    expect(attentionKey(base({ is_hub: true, hub_change: { role: "hub", peer: "p", peer_name: "X" } }))).toBe("main:p");
    expect(attentionKey(base({ pairing: { role: "asking", peer: "p", peer_name: "X", code: "1" } }))).toBeNull();
  });

  it("formats codes, ids, clocks, platforms and names", () => {
    expect(pairingCode("123456")).toBe("123 456");
    expect(pairingCode("12-34 56")).toBe("123 456");
    expect(pairingCode("<b>1</b>2")).toBe("12");
    expect(shortId("0123456789abcdef0123456789abcdef0123")).toBe("0123…0123");
    expect(shortId("0123456789ab")).toBe("0123456789ab");
    expect(clockOffset(-1340, "en")).toBe("-1.3 sec");
    expect(clockOffset(400, "en")).toBe("+0.4 sec");
    expect(clockOffset(-125_000, "en")).toBe("-2 min");
    expect(clockAmount(200, "en")).toBe("1 second");
    expect(clockAmount(89_000, "en")).toBe("89 seconds");
    expect(clockAmount(3 * 3600_000, "en")).toBe("3 hours");
    expect(clockAmount(4 * 86_400_000, "en")).toBe("4 days");
    const kinds: [string | null, string, string][] = [
      ["ios", "phone", "ios"],
      [" Android ", "phone", "Android"],
      ["ipados", "tablet", "ipados"],
      ["macos", "computer", "macOS"],
      ["Windows", "computer", "Windows"],
      ["linux", "computer", "Linux"],
      ["<script>x</script>", "computer", "<script>x</script>"],
      [null, "computer", ""],
    ];
    for (const [platform, kind, name] of kinds) {
      expect(deviceKind(platform)).toBe(kind);
      expect(platformName(platform)).toBe(name);
    }
    // A relay-given name cannot pass for a code beside it: controls out, clipped.
    expect(deviceName("Office\u202e 654 321\u2066")).toBe("Office 654 321");
    expect(deviceName("x".repeat(10_000)).length).toBe(64);
  });

  it("sends no empty name, and starts over only with six digits", () => {
    expect(setupName("  Laptop  ")).toBe("Laptop");
    expect(setupName("   ")).toBeNull();
    expect(setupName("")).toBeNull();
    const codes: [string, boolean, string][] = [
      ["12345", false, "12345"],
      ["123 45", false, "12345"],
      ["123456", true, "123456"],
      ["123 456", true, "123456"],
      ["12a3456", true, "123456"],
    ];
    for (const [field, enabled, digits] of codes) {
      expect(startOverEnabled(field), field).toBe(enabled);
      expect(startOverDigits(field)).toBe(digits);
    }
  });

  it("leads the set-up by what the account knows of the main computer", () => {
    const cases: [Parameters<typeof setupLead>[0], string][] = [
      [null, "Sync keeps your library the same on all your computers. Bookmarks on this computer stay and merge in."],
      [{ main_name: null, main_online: null, main_last_seen: null }, "This computer becomes the main one: only it adds and removes your other computers. Changes sync between all of them, main or not."],
      [{ main_name: "Desk", main_online: true, main_last_seen: ago(1) }, "Desk is your main computer. Turn on sync here, then confirm the code on Desk. Bookmarks on this computer stay and merge in."],
      [{ main_name: "Desk", main_online: null, main_last_seen: null }, "Desk is your main computer. Turn on sync here, then confirm the code on Desk. Bookmarks on this computer stay and merge in."],
      [{ main_name: "Desk", main_online: false, main_last_seen: ago(120) }, "Desk is your main computer. It’s offline now, last seen 2 hours ago. Turn on sync here, then confirm the code on Desk once it’s back. Bookmarks on this computer stay and merge in."],
      [{ main_name: "Desk", main_online: false, main_last_seen: ago(60 * 24 * 3) }, "Desk is your main computer, last seen 3 days ago. It must be on to approve this computer. If it won’t be back soon, turn on sync here and choose Start over while this computer waits: it becomes the main one, and your other computers join it again."],
    ];
    for (const [account, lead] of cases) expect(setupLead(account, now, "en")).toBe(lead);
  });

  it("takes a command's answer only when its seq is not lower", () => {
    const kept = base({ seq: 5 });
    expect(newerSync(kept, base({ seq: 4 }))).toBe(kept);
    const same = base({ seq: 5, last_sync_at: null });
    expect(newerSync(kept, same)).toBe(same);
    const later = base({ seq: 6 });
    expect(newerSync(kept, later)).toBe(later);
  });
});
