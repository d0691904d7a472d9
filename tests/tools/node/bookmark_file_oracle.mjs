// An independent reading of browser bookmark files, for checking the application's reader:
// the HTML standard's tree from parse5, addresses from Node's WHATWG URL, Unicode case and
// white space from JavaScript itself.
//
//   node bookmark_file_oracle.mjs NOW_SECONDS FILE...
//
// prints one JSON line per file: {"links":[...],"skipped":[...]} in the tool's form.

import { readFileSync } from "node:fs";
import { parse } from "parse5";

const trim = (s) => s.replace(/^\p{White_Space}+|\p{White_Space}+$/gu, "");
const collapse = (s) => s.split(/\p{White_Space}+/u).filter((p) => p !== "").join(" ");
const asciiLower = (s) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());

function attr(el, name) {
  const a = (el.attrs || []).find((x) => x.name === name);
  return a === undefined ? null : a.value;
}

function textOf(el) {
  let out = "";
  const visit = (node) => {
    for (const child of node.childNodes || []) {
      if (child.nodeName === "#text") out += child.value;
      else if (child.tagName !== undefined) visit(child);
    }
  };
  visit(el);
  return collapse(out);
}

// The walk over an element's children; returns the heading left pending at the end.
function walk(el, stack, tops, links) {
  let pending = null;
  for (const child of el.childNodes || []) {
    if (child.tagName === undefined) continue;
    const tag = child.tagName;
    if (tag === "a") {
      const href = attr(child, "href");
      if (href === null) continue;
      const tags = attr(child, "tags");
      links.push({
        href,
        title: textOf(child),
        folders: stack.map((f) => ({ ...f })),
        tags: tags === null ? [] : tags.split(","),
        addDate: attr(child, "add_date"),
      });
    } else if (tag === "h3") {
      const flag = (n) => {
        const v = attr(child, n);
        return v !== null && asciiLower(v) === "true";
      };
      pending = {
        name: textOf(child),
        toolbar: flag("personal_toolbar_folder"),
        unfiled: flag("unfiled_bookmarks_folder"),
      };
    } else if (tag === "dl") {
      let pushed = false;
      if (pending !== null) {
        if (stack.length === 0) tops.push({ ...pending });
        stack.push(pending);
        pushed = true;
      }
      walk(child, stack, tops, links);
      if (pushed) stack.pop();
      pending = null;
    } else {
      const inner = walk(child, stack, tops, links);
      if (inner !== null) pending = inner;
    }
  }
  return pending;
}

const NS_PER_S = 1_000_000_000n;
const I64_MIN = -(2n ** 63n);
const I64_MAX = 2n ** 63n - 1n;

function daysFromCivil(y, m, d) {
  y -= m <= 2 ? 1 : 0;
  const era = Math.floor(y / 400);
  const yoe = y - era * 400;
  const doy = Math.floor((153 * (m + (m > 2 ? -3 : 9)) + 2) / 5) + d - 1;
  const doe = yoe * 365 + Math.floor(yoe / 4) - Math.floor(yoe / 100) + doy;
  return era * 146097 + doe - 719468;
}

function rfc3339Nanos(s) {
  const m = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/.exec(s);
  if (m === null) return null;
  const [y, mo, d, h, mi, se] = m.slice(1, 7).map(Number);
  const leap = (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0;
  const dim = [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];
  if (mo < 1 || mo > 12 || d < 1 || d > dim[mo - 1] || h > 23 || mi > 59 || se > 59) return null;
  let offset = 0;
  if (m[8] !== "Z" && m[8] !== "z") {
    const oh = Number(m[8].slice(1, 3));
    const om = Number(m[8].slice(4, 6));
    if (oh > 23 || om > 59) return null;
    offset = (m[8][0] === "-" ? -1 : 1) * (oh * 3600 + om * 60);
  }
  const frac = m[7] === undefined ? 0n : BigInt((m[7].slice(1) + "000000000").slice(0, 9));
  const secs = BigInt(daysFromCivil(y, mo, d)) * 86400n + BigInt(h * 3600 + mi * 60 + se - offset);
  return secs * NS_PER_S + frac;
}

function stamp(ns) {
  const ms = ns >= 0n ? ns / 1_000_000n : -((-ns + 999_999n) / 1_000_000n);
  return new Date(Number(ms)).toISOString();
}

function addDate(value, nowSeconds) {
  const v = trim(value);
  let ns;
  if (/^[+-]?[0-9]+$/.test(v)) {
    const n = BigInt(v);
    if (n < I64_MIN || n > I64_MAX) return null;
    if (n >= 100_000_000_000_000n) ns = n * 1000n;
    else if (n >= 100_000_000_000n) ns = n * 1_000_000n;
    else ns = n * NS_PER_S;
  } else {
    ns = rfc3339Nanos(v);
    if (ns === null) return null;
  }
  if (ns < 631152000n * NS_PER_S || ns > (BigInt(nowSeconds) + 86400n) * NS_PER_S) return null;
  return stamp(ns);
}

function read(html, nowSeconds) {
  const doc = parse(html);
  const root = doc.childNodes.find((n) => n.tagName === "html");
  const tops = [];
  const raw = [];
  if (root !== undefined) walk(root, [], tops, raw);
  const unfiledMode = tops.some((f) => f.unfiled);
  const toolbarMode = !unfiledMode && tops.some((f) => f.toolbar);
  const links = [];
  const skipped = [];
  const taken = new Set();
  for (const r of raw) {
    const address = trim(r.href);
    let url = null;
    try {
      url = new URL(address);
    } catch {
      skipped.push({ address, reason: "invalid" });
      continue;
    }
    if (url.protocol !== "http:" && url.protocol !== "https:") {
      skipped.push({ address, reason: "not_web" });
      continue;
    }
    if (Buffer.byteLength(address, "utf8") > 8192 || url.host === "") {
      skipped.push({ address, reason: "invalid" });
      continue;
    }
    if (taken.has(address)) {
      skipped.push({ address, reason: "repeated" });
      continue;
    }
    taken.add(address);
    let folders = r.folders;
    if (unfiledMode) folders = folders.filter((f) => !f.toolbar && !f.unfiled);
    else if (toolbarMode) folders = folders.filter((f) => !f.toolbar);
    const names = folders.map((f) => trim(f.name)).filter((n) => n !== "");
    const tags = [];
    for (const candidate of [...names.slice(3), ...r.tags]) {
      const t = trim(candidate).toLowerCase();
      if (t !== "" && !tags.includes(t)) tags.push(t);
    }
    links.push({
      url: address,
      title: r.title,
      collection_path: names.slice(0, 3),
      tags,
      created_at: r.addDate === null ? null : addDate(r.addDate, nowSeconds),
    });
  }
  return { links, skipped };
}

const [nowSeconds, ...files] = process.argv.slice(2);
for (const file of files) {
  const html = readFileSync(file, "utf8");
  process.stdout.write(JSON.stringify(read(html, nowSeconds)) + "\n");
}
