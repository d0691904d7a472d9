// The account service stand-in (tests/tools/account_service) over HTTPS with a test CA and a
// certificate for 127.0.0.1: its address, its control calls (rules, the clock, the requests
// it saw) and the codes it mailed.

import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import https from "node:https";
import path from "node:path";
import readline from "node:readline";
import { children } from "./testhost_support.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);

// The test CA and a certificate for 127.0.0.1, as the stand-in's own client makes them.
export function certificates(folder) {
  mkdirSync(folder, { recursive: true });
  const run = (...args) => execFileSync("openssl", args, { cwd: folder, stdio: "ignore" });
  run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Noral Tac test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign");
  writeFileSync(path.join(folder, "server.ext"), "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
  run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1");
  run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext");
  return { ca: path.join(folder, "ca.pem"), cert: path.join(folder, "server.pem"), key: path.join(folder, "server.key") };
}

// The stand-in for the user `user`, taking the publishable key `key`; it mails into WORK.
// With `jwtSecret` its tokens are signed with that secret, for the sync relay to check them.
export async function startService(work, certs, key, user, { jwtSecret } = {}) {
  const mailbox = path.join(work, "mailbox.jsonl");
  writeFileSync(mailbox, "");
  const child = spawn("/usr/bin/python3", [path.join(here, "../tools/account_service/account_service.py"), "--cert", certs.cert, "--key", certs.key, "--apikey", key, "--mailbox", mailbox, "--user", user, ...(jwtSecret ? ["--jwt-secret", jwtSecret] : [])], { stdio: ["ignore", "pipe", "inherit"] });
  children.push(child);
  const line = await new Promise((resolve) => readline.createInterface({ input: child.stdout }).once("line", resolve));
  const url = /^listening (https:\/\/127\.0\.0\.1:\d+)$/.exec(line)?.[1];
  if (!url) throw new Error(`the stand-in did not start: ${line}`);
  const ca = readFileSync(certs.ca);
  const control = (name, args = {}, method = "POST") =>
    new Promise((resolve, reject) => {
      const request = https.request(`${url}/_mock/${name}`, { method, ca }, (response) => {
        let body = "";
        response.on("data", (chunk) => (body += chunk));
        response.on("end", () => resolve(JSON.parse(body || "null")));
      });
      request.on("error", reject);
      request.end(method === "GET" ? undefined : JSON.stringify(args));
    });
  const codes = () => readFileSync(mailbox, "utf8").split("\n").filter(Boolean).map((text) => JSON.parse(text).code);
  return { url, control, rule: (rule) => control("rules", { rules: [rule] }), requests: () => control("requests", {}, "GET"), codes, stop: () => child.kill("SIGKILL") };
}
