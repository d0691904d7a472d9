// Format scan of a 256 MiB library JSON whose "format" key comes last, fed in 4 MiB pieces,
// beside the text decoding of the same pieces alone (the scan's floor).
//
//   node bench/format_scan.mjs            (from the repository, after the front end's npm ci)

import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..");
const work = mkdtempSync(path.join(os.tmpdir(), "nt-scan-"));
const bundle = path.join(work, "scanner.mjs");
const built = spawnSync(
  path.join(root, "frontend/node_modules/.bin/esbuild"),
  [path.join(root, "frontend/src/intake/formatScanner.ts"), "--bundle", "--format=esm", "--platform=node", `--outfile=${bundle}`],
  { encoding: "utf8" },
);
if (built.status !== 0) throw new Error(built.stderr);
const { FormatScanner } = await import(bundle);

const MIB = 1024 * 1024;
const PIECE = 4 * MIB;
const record = JSON.stringify({ url: "https://example.com/some/page?x=1", title: "A title with \"quotes\" and \\ slashes", tags: ["a", "b"], notes: { text: "nested {not} [real]" } });
const head = '{"bookmarks":[';
const tail = '],"format":"noral-tac"}';
const parts = [head];
let size = head.length;
while (size < 256 * MIB - tail.length - record.length - 1) {
  parts.push(record, ",");
  size += record.length + 1;
}
parts.push(record, tail);
const bytes = new TextEncoder().encode(parts.join(""));
const pieces = [];
for (let offset = 0; offset < bytes.length; offset += PIECE) pieces.push(bytes.subarray(offset, offset + PIECE));

function decodeOnly() {
  const decoder = new TextDecoder();
  let length = 0;
  for (const piece of pieces) length += decoder.decode(piece, { stream: true }).length;
  return length;
}

function scan() {
  const decoder = new TextDecoder();
  const scanner = new FormatScanner();
  let answer;
  for (const piece of pieces) {
    answer = scanner.feed(decoder.decode(piece, { stream: true }));
    if (answer !== undefined) break;
  }
  return answer;
}

function best(fn, runs = 3) {
  let fastest = Infinity;
  let result;
  for (let i = 0; i < runs; i += 1) {
    const start = performance.now();
    result = fn();
    fastest = Math.min(fastest, performance.now() - start);
  }
  return { ms: fastest, result };
}

const floor = best(decodeOnly);
const scanned = best(scan);
const mib = bytes.length / MIB;
console.log(`file: ${mib.toFixed(0)} MiB in ${pieces.length} pieces of 4 MiB; answer ${JSON.stringify(scanned.result)}`);
console.log(`TextDecoder alone:     ${floor.ms.toFixed(0)} ms (${(mib / (floor.ms / 1000)).toFixed(0)} MiB/s)`);
console.log(`decode + format scan:  ${scanned.ms.toFixed(0)} ms (${(mib / (scanned.ms / 1000)).toFixed(0)} MiB/s), ${(scanned.ms / floor.ms).toFixed(2)}x the decoder`);
rmSync(work, { recursive: true, force: true });
