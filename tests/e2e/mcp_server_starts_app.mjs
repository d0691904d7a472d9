// noraltac-mcp with no application running, in an assistant's bare environment (the SDK's
// minimal default plus the socket name and the screen): tools/list answers the reading tools
// and starts nothing; a tool call starts this build's noraltac, which answers it.
//
// Usage (through mcp_server_starts_app.sh): node mcp_server_starts_app.mjs NORALTAC NORALTAC_MCP
import path from "node:path";
import { check, failureCount, processesWithPipe, require, withoutAccessibilityBus, workFolder } from "./testhost_support.mjs";

const [noraltac, server] = process.argv.slice(2).map((p) => path.resolve(p));
const sdkClient = require("@modelcontextprotocol/sdk/client/index.js");
const sdkStdio = require("@modelcontextprotocol/sdk/client/stdio.js");
const OFF = "Noral Tac has access for AI assistants turned off. The person can turn it on in Noral Tac: Settings \u2192 Connections.";
const pipe = `nt-mcp-app-${process.pid}`;

const startedApplications = () => processesWithPipe(noraltac, pipe);

const home = workFolder("nt-mcp-app-home-");
const env = withoutAccessibilityBus({
  ...sdkStdio.getDefaultEnvironment(), HOME: home, NORALTAC_PIPE: pipe, NORALTAC_DATA_DIR: workFolder("nt-mcp-app-data-"),
  DISPLAY: process.env.DISPLAY ?? "", XAUTHORITY: process.env.XAUTHORITY ?? "",
  DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS ?? "",
});
const client = new sdkClient.Client({ name: "start-test", version: "1.0.0" });
try {
  await client.connect(new sdkStdio.StdioClientTransport({ command: server, args: [], env, stderr: "pipe" }));
  const { tools } = await client.listTools();
  check(tools.length === 4, "no app: tools/list answers the 4 reading tools");
  await new Promise((r) => setTimeout(r, 500));
  check(startedApplications().length === 0, "tools/list starts nothing");
  const answer = await client.callTool({ name: "list_tags", arguments: {} }, undefined, { timeout: 60000 });
  check(answer.isError === true && answer.content[0].text === OFF, `the started application answers the call: ${JSON.stringify(answer.content)}`);
  check(startedApplications().length === 1, "one noraltac was started");
  await client.close();
} finally {
  for (const pid of startedApplications()) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // already gone
    }
  }
}
const failed = failureCount();
console.log(failed ? `${failed} failed` : "all passed");
process.exit(failed ? 1 : 0);
