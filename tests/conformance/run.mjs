// Runs the MCP conformance suite's server scenarios against an authority's HTTP door.
//
// The suite's client sends no credentials, and every POST to the door needs a bearer
// capability, so the suite talks to a small pass-through on loopback that adds the header and
// changes nothing else. The scenarios below are those this door can answer: the ones left out
// need tools, resources or prompts that only the suite's own test server has, server-to-client
// requests (sampling, elicitation, logging, progress), or a GET event stream, which the door
// answers 405 because it speaks one request per connection.
// Usage: node run.mjs TARNWICK_MCP TABLE_FIXTURE   (the suite itself runs under Node 22)
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { rmSync } from "node:fs";
import { createServer, request } from "node:http";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { authorityRoot, mint, openDoor } from "../sdk/door.mjs";
import { cleanEnv } from "../sdk/clean_env.mjs";

export const scenarios = ["server-initialize", "ping", "tools-list"];

const here = dirname(fileURLToPath(import.meta.url));
const [binary, fixture] = process.argv.slice(2);
assert.ok(binary && fixture, "usage: node run.mjs TARNWICK_MCP TABLE_FIXTURE");
const root = authorityRoot(fixture, ["alice"]);
const token = mint(binary, root, "alice", "fleet", "conformance");
const door = await openDoor(binary, root);

const proxy = createServer((incoming, outgoing) => {
  const headers = { ...incoming.headers, authorization: `Bearer ${token}` };
  const forwarded = request({ host: "127.0.0.1", port: door.port, method: incoming.method,
                              path: incoming.url, headers }, (reply) => {
    outgoing.writeHead(reply.statusCode, reply.headers);
    reply.pipe(outgoing);
  });
  forwarded.on("error", () => { outgoing.writeHead(502); outgoing.end(); });
  incoming.pipe(forwarded);
});
await new Promise((resolve) => proxy.listen(0, "127.0.0.1", resolve));
const url = `http://127.0.0.1:${proxy.address().port}/`;

let failed = 0;
try {
  for (const scenario of scenarios) {
    // Run without blocking: the pass-through above lives on this process's event loop.
    const run = await new Promise((resolve) => {
      const suite = spawn(join(here, "node_modules/.bin/node"),
                          [join(here, "node_modules/@modelcontextprotocol/conformance/dist/index.js"),
                           "server", "--url", url, "--scenario", scenario],
                          { env: cleanEnv(), timeout: 120000 });
      let stdout = "";
      let stderr = "";
      suite.stdout.on("data", (bytes) => { stdout += bytes; });
      suite.stderr.on("data", (bytes) => { stderr += bytes; });
      // A suite that cannot start is a failed scenario, not a crash that would leave the door.
      suite.on("error", (error) => resolve({ status: -1, stdout, stderr: `${error}` }));
      suite.on("close", (status) => resolve({ status, stdout, stderr }));
    });
    const passed = run.status === 0;
    if (!passed) {
      ++failed;
      console.log(`conformance ${scenario}: FAILED\n${run.stdout}${run.stderr}`);
    } else {
      console.log(`conformance ${scenario}: passed`);
    }
  }
} finally {
  proxy.close();
  door.child.kill("SIGKILL");
  rmSync(root, { recursive: true, force: true });
}
console.log(`${scenarios.length - failed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
