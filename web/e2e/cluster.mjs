// The local test cluster of the end-to-end tests: its cluster.env, whether a
// suite must be skipped without it (never on CI, where a missing cluster is a
// broken run), and kubectl as its administrator.
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { readEnvFile } from "./env-file.mjs";

function clusterEnv() {
  const dir = process.env.ORVU_TEST_CLUSTER;
  if (!dir) return null;
  return readEnvFile(join(dir, "cluster.env"));
}

export const cluster = clusterEnv();
export const needCluster = !cluster && process.env.CI !== "true" ? "ORVU_TEST_CLUSTER is not set (the local test cluster)" : false;

// kubectl against the cluster as "admin"; `input` goes to its standard input.
export function kubectl(args, input) {
  return execFileSync(cluster.CLUSTER_KUBECTL, ["--kubeconfig", cluster.CLUSTER_KUBECONFIG, "--context", "admin", "--request-timeout=30s", ...args], {
    input,
    encoding: "utf8",
    stdio: ["pipe", "pipe", "pipe"],
  });
}
