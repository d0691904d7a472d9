// The sync tests' relay (tests/sync/relay.py) over TLS on 127.0.0.1 with the account service
// stand-in's test CA, taking the stand-in's tokens signed with a secret both share: its wss
// address and its control channel (one JSON object a line each way).

import { spawn } from "node:child_process";
import net from "node:net";
import path from "node:path";
import readline from "node:readline";
import { children } from "./testhost_support.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);

export async function startRelay(work, certs, jwtSecret) {
  const child = spawn("/usr/bin/python3", [path.join(here, "../sync/relay.py"), "--state", path.join(work, "relay.json"), "--jwt-secret", jwtSecret, "--cert", certs.cert, "--key", certs.key], { stdio: ["ignore", "pipe", "inherit"] });
  children.push(child);
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once("line", resolve);
    child.once("exit", (code) => reject(new Error(`the relay ended with ${code}`)));
  });
  const { port, control: controlPort } = JSON.parse(line);
  const socket = net.connect(controlPort, "127.0.0.1");
  await new Promise((resolve, reject) => socket.once("connect", resolve).once("error", reject));
  const answers = readline.createInterface({ input: socket });
  const waiting = [];
  answers.on("line", (text) => waiting.shift()?.(JSON.parse(text)));
  const control = (message) =>
    new Promise((resolve) => {
      waiting.push(resolve);
      socket.write(JSON.stringify(message) + "\n");
    });
  return {
    url: `wss://127.0.0.1:${port}/v1/sync`,
    control,
    stop: () => {
      socket.destroy();
      child.kill("SIGKILL");
    },
  };
}
