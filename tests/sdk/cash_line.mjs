// The official MCP SDK client works a chassis through the one `cash` tool, as a seat whose plan
// is cash does: over stdio and over the HTTP door with a cash capability, the same lines answer
// the same way. Lines reach the server's own tools, a real MCP server mounted from npm, the
// chassis tables (dnx), a program, the route program (a shell stand-in here) and the object
// store, whose objects are read back by range.
// Usage: node cash_line.mjs TARNWICK_MCP TABLE_FIXTURE QRM
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { cleanEnv } from "./clean_env.mjs";
import { appendRows, authorityRoot, mint, openDoor } from "./door.mjs";

const [binary, fixture, qrm] = process.argv.slice(2);
assert.ok(binary && fixture && qrm, "usage: node cash_line.mjs TARNWICK_MCP TABLE_FIXTURE QRM");
const require = createRequire(import.meta.url);
const everything = join(
  dirname(require.resolve("@modelcontextprotocol/server-everything/package.json")), "dist",
  "index.js");

const root = authorityRoot(fixture, ["alice", "bob"]);
const text = (name) => ({ name, type: "text" });
// One crate listed three times: a lookup answers the last row only.
appendRows(fixture, join(root, "crates.qrm"), [text("crate"), text("bin")],
           [{ crate: "ledgerd", bin: "bin/ledgerd-1" }, { crate: "other", bin: "bin/other" },
            { crate: "ledgerd", bin: "bin/ledgerd-2" }, { crate: "LEDGERD", bin: "bin/ledgerd-3" }]);
// The route table (mounts record their routes in it), holding one route of the route program.
appendRows(fixture, join(root, "waymark.qrm"),
           [text("domain"), text("target"), text("mode"), text("lane"), text("via"),
            text("status"), text("posture"), text("note"), { name: "at", type: "timestamp" }],
           [{ domain: "files", target: "smb", mode: "routed", lane: "lan", via: "wg0",
              status: "mounted", posture: "fail-closed", note: "", at: 1 }]);
// The route program: prints how it was called, and for `big.text` a long multi-byte answer.
mkdirSync(join(root, "bin"));
writeFileSync(join(root, "bin", "waymark"), `#!/bin/sh
if [ "$2" = big.text ]; then
  printf 'ab'; i=0; while [ $i -lt 700 ]; do printf '\\342\\202\\254'; i=$((i+1)); done
  exit 0
fi
echo "routed $* as $WAYMARK_PRINCIPAL from $(pwd)"
exit 4
`);
chmodSync(join(root, "bin", "waymark"), 0o755);
// chassis.run runs in the server's working directory: a fresh repository.
const work = mkdtempSync(join(tmpdir(), "tarnwick-cash-work-"));
execFileSync("git", ["init", "-q", work], { env: cleanEnv() });
writeFileSync(join(work, "untracked.txt"), "x\n");

const rows = (file) => execFileSync(qrm, ["rows", join(root, file)], { env: cleanEnv() })
  .toString().split("\n").filter((l) => l.trim() !== "");
const card = (result) => result.content[0].text;
const lines = (result) => card(result).split("\n");
const witness = (result) => lines(result).at(-1);
const objects = () => readdirSync(join(root, "objects"));

async function exercise(client, transport) {
  const cash = (line) => client.callTool({ name: "cash", arguments: { line } });
  const ok = async (line) => {
    const result = await cash(line);
    assert.equal(result.isError, false, `${transport} ${line}: ${card(result)}`);
    return result;
  };

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ["cash"], `${transport}: a cash seat holds cash only`);

  // help: the domains a cash seat reaches, and the stored-object record of the answer.
  let result = await ok("help");
  const head = result.structuredContent.head;
  assert.match(head, /^domains: /);
  for (const domain of ["chassis", "dnx", "door", "files", "phone", "pool"]) {
    assert.ok(head.split(" ").includes(domain), `${transport}: help lists ${domain}: ${head}`);
  }
  const { addr, bytes, rc, store } = result.structuredContent;
  assert.match(addr, /^[0-9a-f]{64}$/);
  assert.equal(bytes, Buffer.byteLength(head));
  assert.equal(rc, 0);
  assert.match(store, /^chassis\./);
  assert.ok(lines(result)[1].startsWith(`◇${addr.slice(0, 16)} · ${bytes} byte(s) · rc 0 · ${store} · help`));
  assert.match(witness(result), new RegExp(`alice · cash · calls\\.qrm \\d+ · body stored content-addressed · ◇${addr}$`));
  // The same answer again: the same address, one object.
  const before = objects().length;
  result = await ok("  help  ");
  assert.equal(result.structuredContent.addr, addr);
  assert.equal(objects().length, before);
  assert.ok(objects().includes(addr));

  result = await ok("help dnx");
  assert.equal(result.structuredContent.head, "dnx: resolve whois api crate");
  result = await ok("help nowhere");
  assert.equal(result.structuredContent.head, "unknown domain: nowhere");

  // The server's own tools by their cash names.
  result = await ok(`phone.text --to bob --body hello-${transport}`);
  assert.ok(rows("tarnwick-inbox.qrm").some((r) => r.includes(`hello-${transport}`)),
            `${transport}: the text landed`);
  result = await cash("phone.read 12");
  assert.equal(result.isError, true);
  assert.match(card(result), /no held message #12 for alice/);
  result = await cash("door.mcp_unmount gh");
  assert.equal(result.isError, true);
  assert.match(card(result), /not mounted: gh/);

  // chassis.run: --short is a key, not an argument, so git prints its long status.
  result = await ok("chassis.run git status --short");
  assert.match(result.structuredContent.head, /No commits yet/);
  assert.match(result.structuredContent.head, /untracked\.txt/);
  result = await cash("chassis.run");
  assert.equal(result.isError, true);
  assert.match(card(result), /cmd required/);

  // A real MCP server mounted and reached as name.tool.
  result = await ok(`door.mcp_mount --name everything --cmd node ${everything} stdio`);
  result = await ok("everything.echo --message hello-mounted");
  assert.match(result.structuredContent.head, /Echo: hello-mounted/);
  result = await cash("everything.no-such-tool");
  assert.equal(result.isError, true);
  assert.match(card(result), /unknown mounted verb everything\.no-such-tool/);
  await ok("door.mcp_unmount everything");

  // Table lookups.
  result = await ok("dnx.whois ALICE");
  assert.equal(result.structuredContent.table, "tarnwick");
  assert.equal(result.structuredContent.rows.length, 1);
  const cell = result.structuredContent.rows[0].cell_number;
  const digits = String(cell).replace(/\D/g, "");
  assert.ok(digits.length > 0, `a cell number with digits: ${cell}`);
  result = await ok(`dnx.whois +${digits.split("").join("-")}`);
  assert.equal(result.structuredContent.rows.length, 1, `${transport}: whois by digits`);
  assert.match(card(result), /dnx\.whois · 1 row\(s\) · root [0-9a-f]{16}/);
  result = await ok("dnx.crate ledgerd");
  assert.deepEqual(result.structuredContent.rows.map((r) => r.bin), ["bin/ledgerd-3"]);
  result = await cash("dnx.nothing x");
  assert.equal(result.isError, true);
  assert.match(card(result), /unknown dnx lookup: nothing/);

  // The route program: no ledger row, an unbilled witness, its exit code as rc.
  const ledger = rows("calls.qrm").length;
  result = await ok("files.list /srv --deep");
  assert.equal(result.structuredContent.rc, 4);
  assert.equal(result.structuredContent.head,
               `routed call files.list /srv --deep as alice from ${root}\n`);
  assert.match(witness(result), / · cash · calls\.qrm unbilled · /);
  assert.equal(rows("calls.qrm").length, ledger, `${transport}: the route line left no row`);

  // A long multi-byte answer: the card shows its first 1300 bytes and the record its first
  // 1536, each cut before the character that would cross the limit.
  result = await ok("big.text");
  const euro = "€";
  assert.equal(result.structuredContent.bytes, 2 + 700 * 3);
  assert.equal(result.structuredContent.head, `ab${euro.repeat(511)}…`);
  assert.ok(card(result).includes(`\nab${euro.repeat(432)}\n`), "the card body is cut at 1298 bytes");
  const big = result.structuredContent.addr;

  // Reading it back by range.
  result = await ok(`read ${big} 0:2`);
  assert.equal(result.structuredContent.head, "ab");
  result = await ok(`read ${big} 2:5`);
  assert.equal(result.structuredContent.head, euro);
  result = await ok(`read ${big} 2099:999999`);
  assert.equal(result.structuredContent.head, euro);
  result = await ok(`read ${big} 3:4`);
  assert.equal(result.structuredContent.head, "\uFFFD", "a cut character reads as a replacement");
  result = await ok(`read ${big}`);
  assert.equal(result.structuredContent.addr, big, "a whole read stores nothing new");
  for (const [line, error] of [
    [`read ${big.slice(1)}`, "read needs a 64-hex address"],
    ["read", "read needs an address"],
    [`read ${big} 5:2`, "range end precedes start"],
    [`read ${big} :5`, "range start must be a byte offset"],
    [`read ${big} 5`, "range needs a:b"],
    [`read ${"0".repeat(64)}`, `read ${"0".repeat(64)}: `],
    ["", "empty cash line"],
    ["phone", "cash line needs <domain>.<verb>, got 'phone'"],
    [".text", "cash line needs <domain>.<verb>, got '.text'"],
  ]) {
    result = await cash(line);
    assert.equal(result.isError, true, `${transport} '${line}'`);
    assert.ok(card(result).includes(error), `${transport} '${line}': ${card(result)}`);
  }
}

const stdio = new StdioClientTransport({
  command: binary,
  args: ["serve", "--stdio", "--role", "authority"],
  env: cleanEnv({ DORSK_ROOT: root, ORVANE_PHONE: "alice", ORVANE_PLAN: "cash" }),
  cwd: work,
  stderr: "inherit",
});
const viaStdio = new Client({ name: "cash-stdio", version: "1.0.0" });
let door;
try {
  await viaStdio.connect(stdio);
  await exercise(viaStdio, "stdio");
  await viaStdio.close();

  const token = mint(binary, root, "alice", "cash", "sdk-cash");
  door = await openDoor(binary, root, { cwd: work });
  const http = new StreamableHTTPClientTransport(new URL(door.url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const viaDoor = new Client({ name: "cash-door", version: "1.0.0" });
  await viaDoor.connect(http);
  await exercise(viaDoor, "door");
  await viaDoor.close();

  for (const file of ["calls.qrm", "tarnwick.qrm", "tarnwick-inbox.qrm", "waymark.qrm"]) {
    execFileSync(qrm, ["verify", join(root, file)], { env: cleanEnv() });
  }
  console.log("sdk cash line: ok");
} finally {
  await viaStdio.close();
  door?.child.kill("SIGKILL");
  rmSync(root, { recursive: true, force: true });
  rmSync(work, { recursive: true, force: true });
}
