// The official MCP TypeScript SDK client drives `tarnwick-mcp serve --stdio --role authority`:
// initialize, ping, list tools, call an unknown tool (billed in the fresh chassis's ledger).
// Usage: node stdio_session.mjs BINARY
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { cleanEnv } from "./clean_env.mjs";

const binary = process.argv[2];
assert.ok(binary, "usage: node stdio_session.mjs BINARY");
const root = mkdtempSync(join(tmpdir(), "tarnwick-sdk-"));

const transport = new StdioClientTransport({
  command: binary,
  args: ["serve", "--stdio", "--role", "authority"],
  env: cleanEnv({ DORSK_ROOT: root, ORVANE_PHONE: "alice" }),
  stderr: "inherit",
});
const client = new Client({ name: "tarnwick-sdk-test", version: "1.0.0" });

try {
  await client.connect(transport);
  const info = client.getServerVersion();
  assert.equal(info.name, "velmara-mobile/authority");
  assert.equal(info.version, "0.3.0");
  assert.match(client.getInstructions(), /on the line as alice via desk \(public plan, 2 tools\)/);
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: true } });

  assert.deepEqual(await client.ping(), {});
  // No plan row, map row or capability applies to alice: the public plan.
  const listed = await client.listTools();
  assert.deepEqual(listed.tools.map((t) => t.name), ["phone_dir", "phone_whois"]);

  const result = await client.callTool({ name: "nope", arguments: {} });
  assert.equal(result.isError, true);
  assert.equal(result.content[0].type, "text");
  assert.match(result.content[0].text, /\nREFUSÉ · nope\n/);
  // The first call on a fresh chassis is billed as calls.qrm row 0.
  assert.match(result.content[0].text, /\n❧ témoin  alice · nope · calls\.qrm 0 · refused$/);
  assert.equal(result.structuredContent.error, "not on this plan: unknown tool");
  console.log("sdk stdio session: ok");
} finally {
  await client.close();
  rmSync(root, { recursive: true, force: true });
}
