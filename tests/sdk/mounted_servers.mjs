// The official MCP SDK client talks to our server over stdio while our server mounts real MCP
// servers from npm (the reference "everything" and "memory" servers, unmodified) and serves
// their tools as its own: listing, calls with and without an output schema, a round trip
// through the memory server, the list_changed notifications, and the release of a mount (its
// tools leave the list, its route row is tombstoned, no child of ours is left).
// Usage: node mounted_servers.mjs BINARY TABLE_FIXTURE QRM
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { ToolListChangedNotificationSchema } from "@modelcontextprotocol/sdk/types.js";
import { cleanEnv } from "./clean_env.mjs";
import { appendRows } from "./door.mjs";

const [binary, fixture, qrm] = process.argv.slice(2);
assert.ok(binary && fixture && qrm, "usage: node mounted_servers.mjs BINARY TABLE_FIXTURE QRM");
const require = createRequire(import.meta.url);
const serverEntry = (name) =>
  join(dirname(require.resolve(`@modelcontextprotocol/${name}/package.json`)), "dist", "index.js");

const root = mkdtempSync(join(tmpdir(), "tarnwick-mounts-"));
const text = (name) => ({ name, type: "text" });
// The route tool's table, holding one route of its own that no unmount may touch.
appendRows(fixture, join(root, "waymark.qrm"),
           [text("domain"), text("target"), text("mode"), text("lane"), text("via"),
            text("status"), text("posture"), text("note"), { name: "at", type: "timestamp" }],
           [{ domain: "files", target: "smb", mode: "routed", lane: "lan", via: "wg0",
              status: "mounted", posture: "fail-closed", note: "", at: 1 }]);

const transport = new StdioClientTransport({
  command: binary,
  args: ["serve", "--stdio", "--role", "authority"],
  env: cleanEnv({ DORSK_ROOT: root, ORVANE_PHONE: "ops", ORVANE_PLAN: "fleet",
                  MEMORY_FILE_PATH: join(root, "memory.jsonl") }),
  stderr: "inherit",
});
const client = new Client({ name: "tarnwick-sdk-test", version: "1.0.0" });
let listChanges = 0;
let onListChange = () => {};
client.setNotificationHandler(ToolListChangedNotificationSchema, () => {
  ++listChanges;
  onListChange();
});
const listChanged = (count) => new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error(`no list_changed number ${count}`)), 10000);
  const check = () => {
    if (listChanges >= count) { clearTimeout(timer); resolve(); }
  };
  onListChange = check;
  check();
});

// The processes whose parent is pid (from /proc; the server's mounted children).
function childrenOf(pid) {
  const found = [];
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    const listed = readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim();
    if (listed) found.push(...listed.split(/\s+/).map(Number));
  }
  return found;
}

const names = async () => (await client.listTools()).tools.map((t) => t.name);
const card = (result) => result.content[0].text;

try {
  await client.connect(transport);
  const serverPid = transport.pid;

  // A bare command name is found on PATH; a path is used as it stands.
  let result = await client.callTool({
    name: "mcp_mount",
    arguments: { name: "everything", cmd: "node", args: [serverEntry("server-everything")] },
  });
  assert.ok(!result.isError, card(result));
  assert.match(card(result), /\nMONTER · everything · node \S+server-everything\S+index\.js\n/);
  assert.match(card(result), /mounted · \d+ tools · echo, .* · waymark\.qrm row 1\n/);
  await listChanged(1);

  result = await client.callTool({
    name: "mcp_mount",
    arguments: { name: "memory", cmd: process.execPath, args: [serverEntry("server-memory")] },
  });
  assert.ok(!result.isError, card(result));
  assert.match(card(result), /mounts 1 → 2/);
  await listChanged(2);

  const listed = await client.listTools();
  const byName = new Map(listed.tools.map((t) => [t.name, t]));
  for (const name of ["everything_echo", "everything_get-structured-content",
                      "memory_create_entities", "memory_read_graph", "phone_text", "mcp_mount"]) {
    assert.ok(byName.has(name), `${name} is listed`);
  }
  // A mounted entry is the child's own, but for its name.
  assert.ok(byName.get("everything_get-structured-content").outputSchema, "outputSchema kept");

  result = await client.callTool({ name: "everything_echo", arguments: { message: "hello there" } });
  assert.ok(!result.isError, card(result));
  assert.match(card(result), /\nMONTURE · everything · echo · by ops/);
  assert.match(card(result), /Echo: hello there/);
  assert.match(card(result), /answered by the mounted server/);

  // The SDK checks structuredContent against the tool's outputSchema: the child's passes.
  result = await client.callTool({ name: "everything_get-structured-content",
                                   arguments: { location: "New York" } });
  assert.ok(!result.isError, card(result));
  assert.equal(typeof result.structuredContent.temperature, "number");
  assert.match(card(result), /MONTURE · everything · get-structured-content/);

  result = await client.callTool({
    name: "memory_create_entities",
    arguments: { entities: [{ name: "Ada", entityType: "person",
                              observations: ["keeps the fleet's notes"] }] },
  });
  assert.ok(!result.isError, card(result));
  result = await client.callTool({ name: "memory_read_graph", arguments: {} });
  assert.ok(!result.isError, card(result));
  assert.match(card(result), /Ada/);
  assert.match(card(result), /keeps the fleet's notes/);

  const children = childrenOf(serverPid);
  assert.equal(children.length, 2, `two mounted children: ${children}`);

  result = await client.callTool({ name: "mcp_unmount", arguments: { name: "everything" } });
  assert.ok(!result.isError, card(result));
  assert.match(card(result), /\nDÉMONTER · everything\n/);
  assert.match(card(result), /released · 1 waymark row\(s\) tombstoned by address/);
  await listChanged(3);
  const after = await names();
  assert.ok(!after.some((n) => n.startsWith("everything_")), "everything's tools left the list");
  assert.ok(after.includes("memory_read_graph"));
  assert.equal(childrenOf(serverPid).length, 1, "the released child is gone");

  // The route table: the foreign route and memory's stay live, everything's is tombstoned.
  const rows = execFileSync(qrm, ["rows", join(root, "waymark.qrm")], { env: cleanEnv() })
    .toString();
  assert.match(rows, /"domain":"files"/);
  assert.match(rows, /"domain":"memory"/);
  assert.doesNotMatch(rows, /"domain":"everything"/);
  execFileSync(qrm, ["verify", join(root, "waymark.qrm")], { env: cleanEnv() });

  await client.close();
  // The server ended its last mount's child as it ended itself.
  for (const pid of children) {
    const deadline = Date.now() + 10000;
    while (existsSync(`/proc/${pid}`) && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.ok(!existsSync(`/proc/${pid}`), `mounted child ${pid} left behind`);
  }
  console.log("sdk mounted servers: ok");
} finally {
  await client.close();
  rmSync(root, { recursive: true, force: true });
}
