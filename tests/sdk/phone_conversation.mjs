// Two seats on one chassis, each driven by the official MCP TypeScript SDK client over stdio:
// alice enrols bob (vouching by her own line), bob subscribes to alice, alice texts him, bob
// reads his inbox and the text, alice calls him. Cards and structured content are checked at
// each step, and every table of the chassis root verifies afterwards.
// Usage: node phone_conversation.mjs TARNWICK_MCP TABLE_FIXTURE QRM
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { cleanEnv } from "./clean_env.mjs";

const [binary, fixture, qrm] = process.argv.slice(2);
assert.ok(binary && fixture && qrm, "usage: node phone_conversation.mjs TARNWICK_MCP TABLE_FIXTURE QRM");
const root = mkdtempSync(join(tmpdir(), "tarnwick-sdk-phone-"));
const alice = JSON.parse(
  execFileSync(fixture, ["enroll", join(root, "tarnwick.qrm"), "alice", "human", "box-1"],
               { env: cleanEnv() }).toString());
// phone_enroll is a gem: alice holds it by a socket row.
const text = (name) => ({ name, type: "text" });
execFileSync(fixture, ["append", join(root, "sockets.qrm"),
                       JSON.stringify([text("agent"), text("spell"), text("state")]),
                       JSON.stringify([{ agent: "alice", spell: "phone_enroll", state: "on" }])],
             { env: cleanEnv() });

async function seat(phone) {
  const transport = new StdioClientTransport({
    command: binary,
    args: ["serve", "--stdio", "--role", "authority"],
    env: cleanEnv({ DORSK_ROOT: root, ORVANE_PHONE: phone, ORVANE_PLAN: "fleet" }),
    stderr: "inherit",
  });
  const client = new Client({ name: `tarnwick-sdk-${phone}`, version: "1.0.0" });
  await client.connect(transport);
  return client;
}

async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false, `${name}: ${result.content[0].text}`);
  return { card: result.content[0].text, structured: result.structuredContent };
}

const aliceSeat = await seat("alice");
let bobSeat;
try {
  const enrolled = await call(aliceSeat, "phone_enroll", {
    name: "bob", kind: "Human", seat: "box-1",
    proven_by: { scheme: "bcid", subject: alice.number, proof: "vouched by alice" },
  });
  const bob = enrolled.structured;
  assert.equal(bob.name, "bob");
  assert.equal(bob.kind, "human");
  assert.equal(bob.seat, "box-1");
  assert.match(bob.bcid, /^[0-9a-f]{32}$/);
  assert.deepEqual(bob.proven_by, { scheme: "bcid", subject: alice.number, proof: "vouched by alice" });
  assert.match(enrolled.card, /\nENRÔLER · bob · by alice\n/);

  bobSeat = await seat("bob");
  const sub = await call(bobSeat, "phone_subscribe", { source: "alice" });
  assert.match(sub.card, /\nbob now hears alice · texts from it will inject\n/);

  const sent = await call(aliceSeat, "phone_text", { to: "bob", body: "standup in 5" });
  assert.ok(sent.card.includes(`\n✉ TEXTO · to bob ${bob.number} · from alice\n`), sent.card);
  assert.match(sent.card, /delivered · subscribed, it will inject · seq 0/);

  const inbox = await call(bobSeat, "phone_inbox", {});
  assert.match(inbox.card, /\n✉ BOÎTE · bob · 1 unread of 1 held\n/);
  assert.match(inbox.card, /1 shown · read cursor → #0 · 1 would inject/);
  assert.equal(inbox.structured.held, 1);
  assert.equal(inbox.structured.unread, 1);
  assert.equal(inbox.structured.cursor, null);
  assert.deepEqual(inbox.structured.messages.map((m) => [m.id, m.from, m.body]),
                   [[0, "alice", "standup in 5"]]);

  const read = await call(bobSeat, "phone_read", { id: 0 });
  assert.match(read.card, /read in full · read cursor unchanged · delivery cursor unchanged/);
  assert.equal(read.structured.messages[0].body, "standup in 5");

  const after = await call(bobSeat, "phone_inbox", {});
  assert.match(after.card, /nothing new · cursor #0 · read cursor unchanged · 0 would inject/);

  const rang = await call(aliceSeat, "phone_call", { to: bob.number, body: "the build is red" });
  assert.match(rang.card, /\n☎ APPEL · to bob .* · from alice\n/);
  assert.match(rang.card, /call 0 placed/);
  // Every answer's witness names the calls-ledger row that bills it.
  assert.match(rang.card, /\n❧ témoin  alice · phone_call · calls\.qrm \d+ · call 0 placed · ◇[0-9a-f]{12}$/);
  console.log("sdk phone conversation: ok");
} finally {
  await aliceSeat.close();
  if (bobSeat) await bobSeat.close();
}

try {
  const tables = readdirSync(root).filter((name) => name.endsWith(".qrm"));
  for (const table of ["tarnwick.qrm", "tarnwick-inbox.qrm", "tarnwick-cursors.qrm",
                       "tarnwick-subs.qrm", "tarnwick-calls.qrm", "identity-proofs.qrm"]) {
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
