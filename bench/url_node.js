// Times Node's built-in URL parser over the corpus: parse each line and read its href.
"use strict";
const fs = require("fs");
const lines = fs.readFileSync(process.argv[2], "utf8").split("\n").filter((l) => l.length > 0);
let sink = 0;
function pass() {
  for (const line of lines) sink += new URL(line).href.length;
}
for (let i = 0; i < 3; i++) pass();  // warm-up: let the JIT settle
let best = Infinity;
for (let i = 0; i < 10; i++) {
  const t0 = process.hrtime.bigint();
  pass();
  const ns = Number(process.hrtime.bigint() - t0);
  best = Math.min(best, ns / lines.length);
}
if (sink === 42) console.error("");
console.log(best.toFixed(1));
