// The sync dialog's views, sub-dialogs and banners from status records handed to the page as
// the native side sends them (the `sync-status` event), in either engine through the shared
// steps of screen_steps.mjs: each view's texts, relay-given names and platforms with markup,
// bidi controls or 10,000 characters drawn as text, and a screenshot of each.

import { waitIn } from "./screen_steps.mjs";

const now = Date.now();
const ago = (minutes) => new Date(now - minutes * 60_000).toISOString();
const long = "N".repeat(10_000);
const hostileName = "Office\u202e 654 321\u2066 <img src=x onerror=\"window.__pwned=7\">";
const me = { id: "0123456789abcdef0123456789abcdef0123", name: "Laptop", online: true, is_hub: false, status: "active", platform: "linux", app: "2.29.0", last_seen: ago(0), last_sync_at: ago(3) };
const hub = { id: "hub-device-0000000000000000000000000000", name: "Desk", online: true, is_hub: true, status: "active", platform: "windows", app: "2.29.0", last_seen: ago(1), last_sync_at: ago(3) };
const odd = { id: "odd-device-000000000000000000000000000", name: hostileName + long, online: false, is_hub: false, status: "active", platform: "<b>plan9</b>\u202e", app: "2.28.0", last_seen: ago(60 * 30), last_sync_at: null };
const waiting = { id: "new-device-000000000000000000000000000", name: "Phone", online: true, is_hub: false, status: "pending", platform: "android", app: "2.29.0", last_seen: ago(0), last_sync_at: null };
const base = { enabled: true, available: true, phase: { state: "online" }, error: null, device: { id: me.id, name: me.name, status: "active" }, devices: [me, hub, odd], hub: hub.id, is_hub: false, pairing: null, hub_change: null, notices: [], last_sync_at: ago(3), clock_offset_ms: -1340, epoch: 4, update_from: null, bookmarks: 1234 };
const asHub = { ...base, device: { id: hub.id, name: hub.name, status: "active" }, is_hub: true, devices: [hub, me, odd, waiting] };

// [name, record, texts the dialog shows, sub-dialog button to press or null]
export const SYNC_CASES = [
  ["setup", { ...base, enabled: false, phase: { state: "off" } }, ["Turn on sync", "This computer’s name", "Encrypted on your computers before it leaves them."], null],
  ["pair-hub", { ...asHub, pairing: { role: "hub", peer: waiting.id, peer_name: hostileName + long, code: "123456" } }, ["wants to join", "123 456", "Codes match", "Reject"], null],
  ["main-asked", { ...asHub, hub_change: { role: "hub", peer: me.id, peer_name: "Laptop" } }, ["Make Laptop the main computer?", "Deny", "Allow"], null],
  ["waiting", { ...base, phase: { state: "pending" }, device: { id: me.id, name: me.name, status: "pending" }, pairing: { role: "asking", peer: hub.id, peer_name: "Desk", code: "654321" } }, ["Waiting for Desk", "654 321", "Approve this computer on Desk"], null],
  ["waiting-offline", { ...base, phase: { state: "pending" }, devices: [me, { ...hub, online: false }], pairing: { role: "asking", peer: hub.id, peer_name: "Desk", code: null }, error: "pairing_timeout" }, ["Asking Desk…", "Desk didn’t answer in time", "Start over…"], null],
  ["receiving", { ...base, phase: { state: "syncing", done: 1200, total: 3400 }, last_sync_at: null }, ["Receiving the library from Desk…", "1,200 of 3,400 changes", "Hide"], null],
  ["overview-hub", { ...asHub, notices: [{ id: "n1", kind: "device_added", name: "Phone", by_name: null, at: ago(12), device: waiting.id }] }, ["This computer", "Other computers", "Phone was added", "Add a computer", "Remove…", "Sync now"], null],
  ["overview-clock", { ...base, phase: { state: "paused", reason: "clock_skew" }, clock_offset_ms: 600_000 }, ["This computer’s clock is 10 minutes off", "Only the main computer adds and removes computers.", "Turn off here"], null],
  ["overview", base, ["Synced ", "3 computers · 1,234 bookmarks", "Make this the main computer", "Rename…"], null],
  ["overview-problem", { ...base, error: "hub_offline", devices: [me, { ...hub, online: false }, odd] }, ["Desk, the main computer, is offline", "Start over…"], null],
  ["overview-started-over", { ...base, phase: { state: "paused", reason: "started_over" }, notices: [{ id: "n2", kind: "started_over", name: null, by_name: "Desk", at: ago(30), device: null }] }, ["Sync was started over from Desk", "Join…"], null],
  ["details", base, ["Sync details", "0123…0123", "-1.3 sec against the server", "Generation 4", "What each computer has"], "Details"],
  ["remove", asHub, ["Remove Laptop?", "It stops syncing."], "Remove…"],
  ["start-over", { ...base, error: "hub_offline", devices: [me, { ...hub, online: false, last_seen: ago(60 * 24 * 3) }, odd] }, ["Start over from this computer?", "hasn’t been online for 3 days", "Nothing is deleted."], "Start over…"],
];

export async function syncWalk(steps, prefix, check) {
  // Above every record the host answers itself (its numbers start at the time in
  // microseconds), so that the page keeps each record handed to it over the host's own.
  let seq = 8_000_000_000_000_000;
  const textOf = (selector) => steps.run((s) => [...document.querySelectorAll(s)].map((e) => e.textContent).join("\n"), selector);
  for (const [name, record, texts, sub] of SYNC_CASES) {
    seq += 1;
    await steps.run(([payload]) => {
      window.__ntLibrary.app.setSurface(null);
      window.__NORAL_EVENT__("sync-status", payload);
      window.__ntLibrary.app.setSurface("sync");
    }, [{ ...record, seq }]);
    await waitIn(steps, "dialog[open] .nt-sync-body, dialog[open] [data-view]", true, `the sync dialog for ${name}`);
    const still = () => steps.run(() => Promise.all(document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => undefined))));
    if (sub) {
      // The driver clicks at a place: the dialog must have stopped growing in.
      await still();
      await steps.settle();
      await steps.clickText("dialog[open] button", sub);
      await waitIn(steps, "dialog[open] dialog[open], dialog[open] ~ dialog[open], dialog[open] dialog", true, `the ${sub} dialog`).catch(() => undefined);
      await steps.settle();
    }
    const shown = await textOf("dialog[open]");
    for (const text of texts) check(shown.includes(text), `${prefix}: ${name} shows “${text}”`);
    const safe = await steps.run(() => ({ pwned: window.__pwned ?? null, images: document.querySelectorAll("dialog[open] img[src=x]").length, overrides: [...document.querySelectorAll("dialog[open]")].some((d) => d.textContent.includes("\u202e")) }));
    check(safe.pwned === null && safe.images === 0 && !safe.overrides, `${prefix}: ${name} draws relay-given names as text, without bidi controls (${JSON.stringify(safe)})`);
    const wide = await steps.run(() => Math.max(...[...document.querySelectorAll("dialog[open]")].map((d) => d.getBoundingClientRect().width)));
    check(wide <= 700, `${prefix}: ${name} keeps the dialog's width (${wide} px)`);
    // The dialog's own fade ends first; endless animations elsewhere are left running.
    await still();
    await steps.shot(`${prefix}-sync-${name}`);
    await steps.press("Escape");
    if (sub) await steps.press("Escape");
  }
  await steps.run(() => window.__ntLibrary.app.setSurface(null));

  // Settings' "Sync" row: off, then on with its short status.
  await steps.run(() => window.__ntLibrary.app.openSettings());
  await waitIn(steps, ".nt-settings", true, "the settings page");
  if ((await steps.run(() => document.querySelector("[data-row=sync]") === null && document.querySelector("[data-group=backups] .nt-settings-toggle[aria-expanded=false]") !== null)))
  {
    // The driver clicks at a place on screen: the toggle is brought there first.
    await steps.run(() => document.querySelector("[data-group=backups] .nt-settings-toggle").scrollIntoView({ block: "center" }));
    await steps.settle();
    await steps.click("[data-group=backups] .nt-settings-toggle");
  }
  await waitIn(steps, "[data-row=sync]", true, "the Sync row");
  for (const [record, text, button] of [
    [{ ...base, enabled: false, phase: { state: "off" } }, "Off · keep your library the same on your computers", "Set up…"],
    [base, "On · 3 computers · synced", "Manage…"],
    [{ ...base, phase: { state: "paused", reason: "clock_skew" } }, "Paused · check your clock", "Manage…"],
  ]) {
    seq += 1;
    await steps.run(([payload]) => window.__NORAL_EVENT__("sync-status", payload), [{ ...record, seq }]);
    await steps.settle();
    const row = await textOf("[data-row=sync]");
    check(row.includes(text) && row.includes(button), `${prefix}: Settings' Sync row says “${text}” with “${button}” (${row})`);
  }
  await steps.shot(`${prefix}-sync-settings-row`);
  await steps.run(() => window.__ntLibrary.app.navigate({}));
}
