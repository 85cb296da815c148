// Shared by the tests that reach the HTTP door: a fresh authority chassis root whose phonebook
// is this machine, enrolled seats, a minted capability, and the door started on a free port.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { cleanEnv } from "./clean_env.mjs";

const text = (name) => ({ name, type: "text" });

// A port that was free a moment ago; the door is started on it, and a lost race is retried.
export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.on("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

export function authorityRoot(fixture, seats) {
  const root = mkdtempSync(join(tmpdir(), "tarnwick-door-"));
  // The phonebook is this chassis (the loopback address is ours to listen on), and 127.0.0.1
  // is a fleet peer on the lan layer.
  appendRows(fixture, join(root, "dns.qrm"), dnsFields,
             [{ name: "phonebook", value: "127.0.0.1:1", scope: "lan" }]);
  for (const seat of seats) {
    execFileSync(fixture, ["enroll", join(root, "tarnwick.qrm"), seat, "agent", "box-1"],
                 { env: cleanEnv() });
  }
  return root;
}

export function mint(binary, root, line, plan, label) {
  const out = execFileSync(binary, ["cap", "mint", "--line", line, "--plan", plan, "--label", label],
                           { env: cleanEnv({ DORSK_ROOT: root }), stdio: ["ignore", "pipe", "ignore"] });
  const token = out.toString().trim();
  assert.ok(token.length > 20, `a token: ${token}`);
  return token;
}

export function appendRows(fixture, file, fields, rows) {
  execFileSync(fixture, ["append", file, JSON.stringify(fields), JSON.stringify(rows)],
               { env: cleanEnv() });
}
export const dnsFields = [text("name"), text("value"), text("scope")];

// Starts `serve --http 127.0.0.1:PORT --role ROLE` and resolves once the door says it is
// open, in the working directory cwd (the test's own when not given); beforeStart(port) runs
// first on each try (to point a dns name at the port). The caller kills the returned child.
export async function openDoor(binary, root, { role = "authority", env = {}, cwd = undefined,
                                               beforeStart = () => {} } = {}) {
  for (let attempt = 0; attempt < 5; ++attempt) {
    const port = await freePort();
    beforeStart(port);
    const child = spawn(binary, ["serve", "--http", `127.0.0.1:${port}`, "--role", role],
                        { env: cleanEnv({ DORSK_ROOT: root, ...env }), cwd,
                          stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    const opened = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve(false), 20000);
      child.stderr.on("data", (chunk) => {
        stderr += chunk;
        if (stderr.includes("the door is open on")) { clearTimeout(timer); resolve(true); }
      });
      child.on("exit", () => { clearTimeout(timer); resolve(false); });
    });
    if (opened) return { child, url: `http://127.0.0.1:${port}/`, port };
    child.kill("SIGKILL");
    assert.match(stderr, /bind 127\.0\.0\.1:\d+/, `the door did not open: ${stderr}`);
  }
  throw new Error("no free port for the door after five tries");
}
