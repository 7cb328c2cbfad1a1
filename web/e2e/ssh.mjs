// The SSH fixture of the end-to-end tests (tests/ssh: real sshd instances, agents and
// keys; with the chain topology, jump hosts in network namespaces). The fixture that
// ORVU_TEST_SSH names is shared; otherwise a suite starts its own with startSshFixture and
// stops it in its after hook. A started fixture watches this process and goes down with it.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { readEnvFile } from "./env-file.mjs";

const scripts = fileURLToPath(new URL("../../tests/ssh/", import.meta.url));

// Why a suite of `topology` cannot run here (a reason for `skip`), or false. The chain
// topology needs root; on CI, which runs as root, nothing is skipped.
export function needSsh(topology = "basic") {
  if (topology === "chain" && process.getuid() !== 0 && process.env.CI !== "true") {
    return "the SSH chain fixture needs root (network namespaces)";
  }
  return false;
}

// { dir, env, stop() }: ORVU_TEST_SSH's fixture when it has `topology` (a chain fixture
// serves basic too; stop() then leaves it running), else a new one in a temporary folder.
export function startSshFixture(topology = "basic") {
  const shared = process.env.ORVU_TEST_SSH;
  if (shared) {
    const env = readEnvFile(join(shared, "ssh.env"));
    if (env.SSH_TOPOLOGY === topology || (topology === "basic" && env.SSH_TOPOLOGY === "chain")) {
      return { dir: shared, env, stop() {} };
    }
  }
  const dir = mkdtempSync(join(tmpdir(), "orvu-ssh-e2e-"));
  try {
    execFileSync(join(scripts, "up"), [dir, topology], {
      env: { ...process.env, ORVU_SSH_OWNER: String(process.pid) },
      encoding: "utf8",
      stdio: ["ignore", "pipe", "pipe"],
    });
  } catch (e) {
    rmSync(dir, { recursive: true, force: true });
    throw new Error(`the SSH fixture (${topology}) did not come up:\n${e.stderr ?? e.message}`);
  }
  return {
    dir,
    env: readEnvFile(join(dir, "ssh.env")),
    stop() {
      execFileSync(join(scripts, "down"), [dir], { stdio: "ignore" });
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
