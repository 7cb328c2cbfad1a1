// The keyring fixture of the end-to-end tests (tests/keyring/session): a real
// gnome-keyring-daemon on a private D-Bus session bus, unlocked with a test
// password. Start the program inside that bus with startServe(args, { env:
// keyring.env }); secret-tool seeds and reads entries. The keyring and its bus
// end with stop() or with this process.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { readEnvFile } from "./env-file.mjs";

const session = fileURLToPath(new URL("../../tests/keyring/session", import.meta.url));
const PASSWORD = "orvu-test-keyring";

// Resolves with { env, secretTool(args, input), lookup(service, account), stop() }.
export async function startKeyring({ timeoutMs = 90_000 } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "orvu-keyring-e2e-"));
  const child = spawn("bash", [session, dir], { stdio: ["pipe", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (c) => (stderr += c));
  child.stdin.write(PASSWORD + "\n");
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const file = join(dir, "keyring.env");
  const deadline = Date.now() + timeoutMs;
  while (!existsSync(file)) {
    if (child.exitCode !== null || Date.now() > deadline) {
      child.stdin.end();
      rmSync(dir, { recursive: true, force: true });
      throw new Error(`the keyring did not come up:\n${stderr}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  const vars = readEnvFile(file);
  const env = { DBUS_SESSION_BUS_ADDRESS: vars.DBUS_SESSION_BUS_ADDRESS };
  const secretTool = (args, input = "") =>
    execFileSync("secret-tool", args, { env: { ...process.env, ...env }, input, encoding: "utf8" });
  return {
    env,
    secretTool,
    // The secret of an entry, or null when there is none.
    lookup(service, account) {
      try {
        return secretTool(["lookup", "service", service, "account", account]);
      } catch {
        return null;
      }
    },
    async stop() {
      child.stdin.end();
      await exited;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
