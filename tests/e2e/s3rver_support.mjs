// npm's s3rver on 127.0.0.1 for the bucket tests: a free port, the bucket "books", its files
// in FOLDER, and the wait until it listens.

import { spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import net from "node:net";
import { children, waitFor } from "./testhost_support.mjs";

export async function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function startS3rver(s3rverJs, folder) {
  const port = await freePort();
  mkdirSync(folder, { recursive: true });
  // s3rver makes its continuation tokens with DES, which OpenSSL 3 keeps in its legacy provider.
  const child = spawn(process.execPath, ["--openssl-legacy-provider", s3rverJs, "-d", folder, "-a", "127.0.0.1", "-p", String(port), "-s", "--configure-bucket", "books"], { stdio: "ignore" });
  children.push(child);
  await waitFor("s3rver listening", () => new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1", () => (socket.destroy(), resolve(true)));
    socket.on("error", () => resolve(false));
  }), 30000);
  return port;
}
