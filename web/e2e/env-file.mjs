// The test fixtures' env files (KEY=VALUE lines, double quotes around values with
// blanks): the local test cluster's cluster.env and the SSH fixture's ssh.env.
import { readFileSync } from "node:fs";

export function readEnvFile(file) {
  const env = {};
  for (const line of readFileSync(file, "utf8").split("\n")) {
    const m = /^([A-Z0-9_]+)=(.*)$/.exec(line);
    if (m) env[m[1]] = m[2].replace(/^"(.*)"$/, "$1");
  }
  return env;
}
