// The official MCP TypeScript SDK client drives an authority whose seat holds the fleet plan and
// a socketed cap_mint: it lists the seat's tools with their schemas, mints a capability for an
// enrolled holder, and leaves every table of the chassis root verifiable.
// Usage: node fleet_plan.mjs TARNWICK_MCP TABLE_FIXTURE QRM
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { cleanEnv } from "./clean_env.mjs";

const [binary, fixture, qrm] = process.argv.slice(2);
assert.ok(binary && fixture && qrm, "usage: node fleet_plan.mjs TARNWICK_MCP TABLE_FIXTURE QRM");
const root = mkdtempSync(join(tmpdir(), "tarnwick-sdk-fleet-"));

const text = (name) => ({ name, type: "text" });
function append(file, fields, rows) {
  execFileSync(fixture, ["append", join(root, file), JSON.stringify(fields), JSON.stringify(rows)],
               { env: cleanEnv() });
}
function enroll(name, kind, seat) {
  const out = execFileSync(fixture, ["enroll", join(root, "tarnwick.qrm"), name, kind, seat],
                           { env: cleanEnv() });
  return JSON.parse(out.toString());
}

// The seat alice is on the fleet plan by a line row and holds cap_mint by a socket; bob is the
// holder the capability is minted for.
const alice = enroll("alice", "agent", "box-1");
const bob = enroll("bob", "human", "box-1");
append(
  "plans.qrm",
  [text("kind"), text("name"), text("tools"), text("by_cell"), { name: "at", type: "timestamp" },
   { name: "per_minute", type: "i64", nullable: true },
   { name: "per_day", type: "i64", nullable: true }],
  [{ kind: "line", name: "alice", tools: "fleet", by_cell: "test", at: 1 }],
);
append("sockets.qrm", [text("agent"), text("spell"), text("state")],
       [{ agent: "alice", spell: "cap_mint", state: "on" }]);

const prop = (type, description) => ({ type, description });
const schema = (properties = {}, required = []) => ({ type: "object", properties, required });
const expected = [
  ["cash", "CASH 3.0", schema({ line: prop("string", "cash command line") }, ["line"])],
  ["phone_dir", "ANNUAIRE", schema({ all: prop("boolean", "include capless agent history") })],
  ["phone_whois", "QUI EST-CE",
   schema({ query: prop("string", "number | name | bcid") }, ["query"])],
  ["phone_text", "TEXTO", schema({ to: prop("string", "recipient number or name"),
                                   body: prop("string", "the text") }, ["to", "body"])],
  ["phone_inbox", "BOÎTE",
   schema({ who: prop("string", "number | name (default: this seat)"),
            all: prop("boolean", "true = the whole hold, not just unread"),
            since: prop("number", "only texts newer than this message id") })],
  ["phone_read", "LIRE", schema({ id: prop("number", "message id shown by phone_inbox") }, ["id"])],
  ["phone_call", "APPEL", schema({ to: prop("string", "recipient number or name"),
                                   body: prop("string", "why you are calling") }, ["to", "body"])],
  ["phone_subscribe", "ABONNER",
   schema({ source: prop("string", "the line (name or number) to hear") }, ["source"])],
  ["phone_unsubscribe", "DÉSABONNER",
   schema({ source: prop("string", "the line to mute") }, ["source"])],
  ["phone_ask", "STANDARD",
   schema({ business: prop("string", "business or table name, e.g. chores"),
            question: prop("string", "the question") }, ["business", "question"])],
  ["pool_ask", "JARDIN",
   schema({ question: prop("string", "question over the admitted guest pool") }, ["question"])],
  ["desk_job", "COMMISSION",
   schema({ prompt: prop("string", "the work order"),
            as: prop("string", "the henchman's identity (default <line>-henchman)"),
            model: prop("string",
                        "claude-sonnet-5 (default) | claude-opus-5 | claude-haiku-4-5-20251001"),
            hands: prop("boolean", "grant tools (a long turn)"),
            cwd: prop("string", "working directory"),
            ceiling_s: prop("number", "seconds before the desk stops it") }, ["prompt"])],
  ["chassis_seats", "RECENSEMENT", schema()],
  ["chassis_run", "EXÉCUTION",
   schema({ cmd: prop("string", "program"), args: prop("array", "arguments"),
            cwd: prop("string", "working directory"),
            timeout_s: prop("number", "seconds (default 120)") }, ["cmd"])],
  ["fleet_show", "LA FLOTTE", schema()],
  ["mcp_mount", "MONTER",
   schema({ name: prop("string", "namespace (letters, digits, - _)"),
            cmd: prop("string", "program"), args: prop("array", "arguments") }, ["name", "cmd"])],
  ["mcp_unmount", "DÉMONTER", schema({ name: prop("string", "namespace") }, ["name"])],
  ["mcp_mounts", "LES MONTURES", schema()],
  ["cap_mint", "FRAPPER",
   schema({ line: prop("string", "the line the cap presents (guest defaults to guest)"),
            plan: prop("string", "guest | tarnwick | cell | fleet | client | user"),
            scope: prop("string", "space | our | my"),
            ttl_h: prop("number", "hours until expiry (default 24)"),
            label: prop("string", "a name for the revoke ledger"),
            for_bcid: prop("string", "required proven identity for every non-guest plan"),
            single_use: prop("boolean", "spend after the first tools/call session") })],
  ["dnx_pull", "RÉPLIQUE",
   schema({ since: prop("string", "the mero root of the dns.qrm you hold (omit for every row)") })],
  ["table_pull", "RÉPLIQUE",
   schema({ table: prop("string", "dns | plans | livery"),
            since: prop("string", "the mero root you hold (omit for every row)") }, ["table"])],
  ["rmm_read", "RÉGLAGE",
   schema({ chassis: prop("string", "the patient (omit for this box; another name is refused)") })],
  ["rmm_history", "RÉGLAGE",
   schema({ chassis: prop("string", "the patient (omit for this box)"),
            since: prop("string",
                        "the mero root of the rmm.qrm you hold (omit for every row)") })],
];

const transport = new StdioClientTransport({
  command: binary,
  args: ["serve", "--stdio", "--role", "authority"],
  env: cleanEnv({ DORSK_ROOT: root, ORVANE_PHONE: "alice" }),
  stderr: "inherit",
});
const client = new Client({ name: "tarnwick-sdk-fleet", version: "1.0.0" });

try {
  await client.connect(transport);
  // The socket grant joins the 22 tools of the fleet plan.
  assert.match(client.getInstructions(), /on the line as alice via desk \(fleet plan, 23 tools\)/);

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), expected.map(([name]) => name));
  for (const [i, [name, title, inputSchema]] of expected.entries()) {
    assert.ok(tools[i].description.startsWith(`${title}. `), `${name}: ${tools[i].description}`);
    assert.deepEqual(tools[i].inputSchema, inputSchema, name);
  }

  const minted = await client.callTool({
    name: "cap_mint",
    arguments: { line: "bob", plan: "user", for_bcid: bob.bcid, label: "bob-phone" },
  });
  assert.equal(minted.isError, false, minted.content[0].text);
  const card = minted.content[0].text;
  const { token, hash, row } = minted.structuredContent;
  assert.match(token, /^[a-z]{2}_[0-9a-f]{64}$/);
  assert.equal(hash, createHash("sha256").update(token).digest("hex"));
  assert.equal(row, 0);
  assert.ok(!card.includes(token), "the token never appears in the card");
  assert.match(card, /\nFRAPPER · bob · user\/our · for bob · by alice\n/);
  assert.ok(card.endsWith(
      `\n❧ témoin  alice · cap_mint · calls.qrm 0 · caps.qrm row 0 · ◇${hash.slice(0, 16)}`), card);
  assert.equal(alice.name, "alice");
  console.log("sdk fleet plan: ok");
} finally {
  await client.close();
}

try {
  const tables = readdirSync(root).filter((name) => name.endsWith(".qrm"));
  for (const table of ["tarnwick.qrm", "plans.qrm", "sockets.qrm", "caps.qrm", "calls.qrm"]) {
    assert.ok(tables.includes(table), `${table} in ${tables}`);
  }
  for (const table of tables) {
    const verified = spawnSync(qrm, ["verify", join(root, table)],
                               { encoding: "utf8", env: cleanEnv() });
    assert.equal(verified.status, 0, `qrm verify ${table}: ${verified.stdout}${verified.stderr}`);
  }
} finally {
  rmSync(root, { recursive: true, force: true });
}
