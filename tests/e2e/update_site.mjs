// The update site the update tests run against: a test CA and a certificate for the site's
// name (a host name or an IP address), two minisign keys (the release's and a stranger's), a
// package of random bytes signed with each, and an https server that answers the feed and
// streams the package. The server can hand out the stranger's signature, drop the download
// after two steps, pace it, or hold it halfway until released.

import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import https from "node:https";
import { isIP } from "node:net";
import path from "node:path";

export const VERSION = "9.0.0";
export const NOTES = ["- <img src=x onerror=\"window.__pwned=1\">Faster sync", "- \u202eexe.gnp fixed", "- Notes that keep going " + "long ".repeat(400)].join("\n");

// name: the site's host name or address; listen: [port, address] (port 0 for a free one).
export async function startUpdateSite(work, name, listen) {
  const file = (leaf) => path.join(work, leaf);
  const run = (program, args) => execFileSync(program, args, { cwd: work, stdio: ["ignore", "ignore", "pipe"] });
  run("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", file("ca.key"), "-out", file("ca.pem"), "-days", "2", "-subj", "/CN=Noral test CA", "-addext", "basicConstraints=critical,CA:true", "-addext", "keyUsage=critical,keyCertSign"]);
  run("openssl", ["req", "-newkey", "rsa:2048", "-nodes", "-keyout", file("site.key"), "-out", file("site.csr"), "-subj", `/CN=${name}`]);
  writeFileSync(file("site.ext"), `subjectAltName=${isIP(name) ? "IP" : "DNS"}:${name}\nextendedKeyUsage=serverAuth\n`);
  run("openssl", ["x509", "-req", "-in", file("site.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"), "-CAcreateserial", "-out", file("site.pem"), "-days", "2", "-extfile", file("site.ext")]);
  run("minisign", ["-G", "-W", "-p", file("key.pub"), "-s", file("key.sec")]);
  run("minisign", ["-G", "-W", "-p", file("other.pub"), "-s", file("other.sec")]);
  const packageBytes = randomBytes(3_000_000);
  writeFileSync(file("package"), packageBytes);
  const signWith = (secret) => {
    run("minisign", ["-S", "-s", file(secret), "-m", file("package"), "-x", file(`${secret}.minisig`), "-t", `timestamp:1\tversion:${VERSION}`]);
    return readFileSync(file(`${secret}.minisig`)).toString("base64");
  };
  const goodSignature = signWith("key.sec");
  const badSignature = signWith("other.sec");

  const site = { signature: goodSignature, drop: false, slow: true, gate: null, goodSignature, badSignature, packageBytes, key: file("key.pub"), ca: file("ca.pem") };
  let base = "";
  const server = https.createServer({ key: readFileSync(file("site.key")), cert: readFileSync(file("site.pem")) }, (request, response) => {
    if (request.url === "/feed.json") {
      const entry = { url: `${base}/package`, signature: site.signature };
      const body = JSON.stringify({ version: VERSION, notes: NOTES, pub_date: "2026-12-01T00:00:00Z", platforms: { "linux-x86_64-appimage": entry, "linux-x86_64": entry } });
      return response.writeHead(200, { "Content-Type": "application/json" }).end(body);
    }
    if (request.url === "/package") {
      response.writeHead(200, { "Content-Length": packageBytes.length, "Content-Type": "application/octet-stream" });
      let at = 0;
      const step = 150_000;
      const next = () => {
        if (site.drop && at >= step * 2) return response.destroy();
        if (at >= packageBytes.length) return response.end();
        const go = () => {
          response.write(packageBytes.subarray(at, at + step));
          at += step;
          setTimeout(next, site.slow ? 250 : 0);
        };
        // Held halfway until the test lets it go, so the download is seen in progress.
        if (site.gate && at >= packageBytes.length / 2) site.gate.then(go);
        else go();
      };
      next();
      return;
    }
    response.writeHead(404).end();
  });
  await new Promise((resolve, reject) => server.once("error", reject).listen(listen[0], listen[1], resolve));
  const port = server.address().port;
  base = `https://${isIP(name) === 6 ? `[${name}]` : name}${port === 443 ? "" : `:${port}`}`;
  site.feed = `${base}/feed.json`;
  // Holds the download halfway; the returned function lets it go.
  site.hold = () => {
    let release;
    site.gate = new Promise((resolve) => (release = resolve));
    return () => {
      release();
      site.gate = null;
    };
  };
  site.close = () => server.close();
  return site;
}
