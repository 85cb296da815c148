// A fleet on loopback, each chassis its own root: an authority with its door, a spoke whose
// phonebook points at it (its door and a stdio seat), and a hub. Driven by the official MCP
// TypeScript SDK clients (Streamable HTTP with a bearer header, and stdio).
//   - a spoke seat holding a capability minted on the authority texts a seat there, and the
//     text is in the authority's inbox;
//   - a tool that is not an authority-served phone tool is answered by the spoke itself;
//   - the spoke pulls dns and plans twice without duplicating a row;
//   - with the authority stopped, every authority-served phone tool gets the offline card.
// Usage: node fleet_loopback.mjs TARNWICK_MCP TABLE_FIXTURE QRM
import assert from "node:assert/strict";
import { copyFileSync, mkdtempSync, rmSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { cleanEnv } from "./clean_env.mjs";
import { appendRows, dnsFields, mint, openDoor } from "./door.mjs";

const [binary, fixture, qrm] = process.argv.slice(2);
assert.ok(binary && fixture && qrm, "usage: node fleet_loopback.mjs TARNWICK_MCP TABLE_FIXTURE QRM");
const authorityRoot = mkdtempSync(join(tmpdir(), "tarnwick-fleet-authority-"));
const spokeRoot = mkdtempSync(join(tmpdir(), "tarnwick-fleet-spoke-"));
const hubRoot = mkdtempSync(join(tmpdir(), "tarnwick-fleet-hub-"));
const children = [];

const rowCount = (file) => {
  const out = spawnSync(qrm, ["rows", file], { encoding: "utf8", env: cleanEnv() });
  assert.equal(out.status, 0, out.stderr);
  return out.stdout.split("\n").filter((l) => l).length;
};

async function httpClient(url, bearer) {
  const client = new Client({ name: "fleet-test", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${bearer}` } },
  }));
  return client;
}
const card = (result) => result.content[0].text;

try {
  for (const seat of ["alice", "bob"]) {
    spawnSync(fixture, ["enroll", join(authorityRoot, "tarnwick.qrm"), seat, "agent", "box-1"],
              { env: cleanEnv() });
  }
  // The authority's door; its phonebook row is its own address, and loopback is a lan peer.
  const authority = await openDoor(binary, authorityRoot, {
    beforeStart: (port) => appendRows(fixture, join(authorityRoot, "dns.qrm"), dnsFields,
                                      [{ name: "phonebook", value: `127.0.0.1:${port}`, scope: "lan" }]),
  });
  children.push(authority.child);
  const aliceCap = mint(binary, authorityRoot, "alice", "fleet", "fleet-alice");
  const bobCap = mint(binary, authorityRoot, "bob", "client", "fleet-bob");

  // The spoke's replicas are seeded once by copying the authority's files.
  const bob = await httpClient(authority.url, bobCap);
  await bob.callTool({ name: "phone_inbox", arguments: {} });  // the authority seeds plans.qrm
  for (const table of ["dns.qrm", "plans.qrm"]) {
    copyFileSync(join(authorityRoot, table), join(spokeRoot, table));
    copyFileSync(join(authorityRoot, table), join(hubRoot, table));
  }
  // A row the spoke has yet to pull.
  appendRows(fixture, join(authorityRoot, "dns.qrm"), dnsFields,
             [{ name: "spoke-1", value: "127.0.0.2", scope: "lan" }]);

  const pull = (env = {}) => spawnSync(binary, ["pull", "dns,plans"], {
    encoding: "utf8", env: cleanEnv({ DORSK_ROOT: spokeRoot, ...env }) });
  const capless = pull();
  assert.equal(capless.status, 1, capless.stderr);
  assert.match(capless.stdout, /^dns\t\+1\tin-sync\t[0-9a-f]{64}\t127\.0\.0\.1:\d+ \(lan, this\)\n$/);
  assert.match(capless.stderr, /tarnwick-mcp: pull plans: held until a cap is present \(VELMARA_CAP\)/);
  const withCap = pull({ VELMARA_CAP: aliceCap });
  assert.equal(withCap.status, 0, withCap.stderr);
  assert.match(withCap.stdout, /^dns\t\+0\tin-sync\t.*\nplans\t\+0\tin-sync\t/);
  assert.equal(rowCount(join(spokeRoot, "dns.qrm")), rowCount(join(authorityRoot, "dns.qrm")));
  assert.equal(rowCount(join(spokeRoot, "plans.qrm")), rowCount(join(authorityRoot, "plans.qrm")));
  assert.ok(rowCount(join(spokeRoot, "replica.qrm")) >= 3);

  // The spoke's door: alice's text is forwarded and lands in bob's inbox on the authority.
  const spoke = await openDoor(binary, spokeRoot, { role: "spoke" });
  children.push(spoke.child);
  const alice = await httpClient(spoke.url, aliceCap);
  assert.match(alice.getServerVersion().name, /velmara-mobile\/spoke/);
  const sent = await alice.callTool({ name: "phone_text",
                                      arguments: { to: "bob", body: "from the spoke" } });
  assert.equal(sent.isError, false, card(sent));
  const inbox = await bob.callTool({ name: "phone_inbox", arguments: {} });
  assert.match(card(inbox), /from the spoke/);
  // dnx_pull is not a phone tool: the spoke answers it itself, and refuses it by role.
  const local = await alice.callTool({ name: "dnx_pull", arguments: {} });
  assert.equal(local.isError, true);
  assert.match(card(local), /dnx_pull is served by the authority/);

  // A stdio seat on the spoke holding VELMARA_CAP texts through the authority as well.
  const seat = new Client({ name: "fleet-seat", version: "1.0.0" });
  await seat.connect(new StdioClientTransport({
    command: binary, args: ["serve", "--stdio", "--role", "spoke"],
    env: cleanEnv({ DORSK_ROOT: spokeRoot, VELMARA_CAP: aliceCap }), stderr: "ignore" }));
  const viaStdio = await seat.callTool({ name: "phone_text",
                                         arguments: { to: "bob", body: "from a spoke seat" } });
  assert.equal(viaStdio.isError, false, card(viaStdio));
  assert.match(card(await bob.callTool({ name: "phone_inbox", arguments: {} })), /from a spoke seat/);

  // A hub validates with the authority too, and answers non-phone requests itself.
  const hub = await openDoor(binary, hubRoot, { role: "hub" });
  children.push(hub.child);
  const viaHub = await httpClient(hub.url, aliceCap);
  assert.match(viaHub.getServerVersion().name, /velmara-mobile\/hub/);
  assert.ok((await viaHub.listTools()).tools.length > 0);
  await viaHub.close();

  // The authority stops: every authority-served phone tool gets the offline card.
  authority.child.kill("SIGKILL");
  await new Promise((resolve) => authority.child.on("exit", resolve));
  for (const name of ["phone_dir", "phone_ask", "phone_text", "phone_read", "phone_call",
                      "phone_whois", "phone_inbox", "phone_subscribe", "phone_unsubscribe"]) {
    const offline = await alice.callTool({ name, arguments: {} });
    assert.equal(offline.isError, true, name);
    assert.match(card(offline), /authority unreachable\nphonebook: 127\.0\.0\.1:\d+ \(lan, this\)/, name);
    assert.match(offline.structuredContent.error, /^authority unreachable: /, name);
  }
  await alice.close();
  await seat.close();
  await bob.close().catch(() => {});
  console.log("sdk fleet on loopback: ok");
} finally {
  for (const child of children) child.kill("SIGKILL");
  for (const root of [authorityRoot, spokeRoot, hubRoot]) rmSync(root, { recursive: true, force: true });
}
