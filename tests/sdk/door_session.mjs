// The official MCP TypeScript SDK's Streamable HTTP client reaches an authority's door with a
// bearer capability: it initializes, lists the capability's tools and calls one, and a refused
// capability cannot connect.
// Usage: node door_session.mjs TARNWICK_MCP TABLE_FIXTURE
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { authorityRoot, mint, openDoor } from "./door.mjs";

const [binary, fixture] = process.argv.slice(2);
assert.ok(binary && fixture, "usage: node door_session.mjs TARNWICK_MCP TABLE_FIXTURE");
const root = authorityRoot(fixture, ["alice", "bob"]);
const token = mint(binary, root, "alice", "client", "sdk-door");
const door = await openDoor(binary, root);

function client(bearer) {
  const transport = new StreamableHTTPClientTransport(new URL(door.url), {
    requestInit: { headers: { Authorization: `Bearer ${bearer}` } },
  });
  return { client: new Client({ name: "door-test", version: "1.0.0" }), transport };
}

try {
  const alice = client(token);
  await alice.client.connect(alice.transport);
  const info = alice.client.getServerVersion();
  assert.equal(info.name, "velmara-mobile/authority");
  assert.equal(info.version, "0.3.0");

  const { tools } = await alice.client.listTools();
  const names = tools.map((t) => t.name);
  assert.ok(names.includes("phone_text") && names.includes("phone_inbox"), names.join(" "));

  const sent = await alice.client.callTool({ name: "phone_text",
                                             arguments: { to: "bob", body: "over the door" } });
  assert.equal(sent.isError, false, JSON.stringify(sent));
  const card = sent.content[0].text;
  assert.match(card, /TEXTO · to bob/);
  // The witness names the calls-ledger row that bills the call.
  assert.match(card, /\n❧ témoin  alice · phone_text · calls\.qrm \d+ · /);
  await alice.client.close();

  const stranger = client("not-a-capability");
  await assert.rejects(stranger.client.connect(stranger.transport), /401|no such capability/);
  console.log("sdk door session: ok");
} finally {
  door.child.kill("SIGKILL");
  rmSync(root, { recursive: true, force: true });
}
