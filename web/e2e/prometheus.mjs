// A real Prometheus (Debian's prometheus) for the end-to-end tests, the
// counterpart of tests/support/prometheus_fixture.hpp: started on a free
// loopback port with a temporary storage folder, scraping every second an
// exporter run in this process. The exporter serves cAdvisor-style series
// (pods by namespace/pod/container, the node's own cgroup as id="/" with a
// node label, node_filesystem_* of "/"). withNginx() puts a real nginx in
// front that answers 401 to every request without the right bearer token.
// With { netns } Prometheus runs inside that network namespace (the SSH
// fixture's bastion) on its loopback, so only a session ending there reaches
// it; the exporter, in this process, is scraped through a relay into it
// (socat on both sides of a socket file).
import { execFile, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
import { createServer } from "node:http";
import { createServer as createNetServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

// Prometheus not answering or without the exporter's series after this: the
// fixture fails and says what it waited for.
const READY_TIMEOUT_MS = 120_000;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createNetServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitFor(check, what, log) {
  const deadline = Date.now() + READY_TIMEOUT_MS;
  for (;;) {
    try {
      if (await check()) return;
    } catch {
      // not up yet
    }
    if (Date.now() > deadline) throw new Error(`gave up waiting: ${what}\n${log()}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// The series of a spec: { pods: [{ ns, pod, cpuCores, memoryBytes }], nodes: [{ node, cpuCores, memoryBytes }] }.
function series(spec) {
  const out = [];
  for (const p of spec.pods ?? []) {
    const labels = `namespace="${p.ns}",pod="${p.pod}",container="app",id="/kubepods/${p.pod}"`;
    out.push({ name: "container_cpu_usage_seconds_total", labels, counter: true, value: p.cpuCores ?? 0 });
    out.push({ name: "container_memory_working_set_bytes", labels, value: p.memoryBytes ?? 0 });
    out.push({ name: "container_fs_usage_bytes", labels, value: 0 });
  }
  for (const n of spec.nodes ?? []) {
    const labels = `id="/",node="${n.node}"`;
    out.push({ name: "container_cpu_usage_seconds_total", labels, counter: true, value: n.cpuCores ?? 0 });
    out.push({ name: "container_memory_working_set_bytes", labels, value: n.memoryBytes ?? 0 });
    const fs = `mountpoint="/",node="${n.node}"`;
    out.push({ name: "node_filesystem_size_bytes", labels: fs, value: 100e9 });
    out.push({ name: "node_filesystem_avail_bytes", labels: fs, value: 60e9 });
  }
  return out;
}

// A child process whose output is kept for the failure messages.
function startLogged(command, args) {
  const child = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"] });
  const out = { child, log: "", exited: new Promise((r) => child.on("exit", r)) };
  child.stdout.on("data", (c) => (out.log += c));
  child.stderr.on("data", (c) => (out.log += c));
  return out;
}

async function stopLogged(p) {
  if (p.child.exitCode === null && p.child.signalCode === null) p.child.kill("SIGTERM");
  await p.exited;
}

// Status and body of a GET from inside the namespace (curl, no proxy).
function getInNetns(netns, url) {
  return new Promise((resolve) => {
    execFile(
      "ip",
      ["netns", "exec", netns, "curl", "-s", "--noproxy", "*", "-m", "10", "-w", "\n%{http_code}", url],
      { encoding: "utf8" },
      (_err, stdout) => {
        const nl = (stdout ?? "").lastIndexOf("\n");
        resolve(nl < 0 ? { status: 0, body: "" } : { status: Number(stdout.slice(nl + 1)), body: stdout.slice(0, nl) });
      },
    );
  });
}

// Resolves with { url, objects, withNginx(token), stop() }; `objects` is the
// number of pods and nodes the exporter serves, each of which gets values.
// `netns`: the network namespace whose loopback alone serves Prometheus
// (withNginx is not offered there).
export async function startPrometheus(spec, { netns = null } = {}) {
  const all = series(spec);
  const start = Date.now();
  const exporter = createServer((_req, res) => {
    const t = (Date.now() - start) / 1000 + 1000;
    const body = all.map((s) => `${s.name}{${s.labels}} ${(s.counter ? s.value * t : s.value).toFixed(6)}\n`).join("");
    res.writeHead(200, { "Content-Type": "text/plain; version=0.0.4" });
    res.end(body);
  });
  await new Promise((r) => exporter.listen(0, "127.0.0.1", r));
  const dir = mkdtempSync(join(tmpdir(), "orvu-e2e-prometheus-"));
  mkdirSync(join(dir, "data"));
  const relays = [];
  let scraped = exporter.address().port;
  const stopRelays = async () => {
    for (const r of relays.reverse()) await stopLogged(r);
  };
  if (netns) {
    const sock = join(dir, "exporter.sock");
    relays.push(startLogged("socat", [`UNIX-LISTEN:${sock},fork,unlink-early`, `TCP:127.0.0.1:${scraped}`]));
    scraped = await freePort();
    try {
      await waitFor(() => existsSync(sock), `the exporter relay's socket ${sock}`, () => relays[0].log);
    } catch (e) {
      await stopRelays();
      await new Promise((r) => exporter.close(r));
      rmSync(dir, { recursive: true, force: true });
      throw e;
    }
    relays.push(
      startLogged("ip", ["netns", "exec", netns, "socat", `TCP-LISTEN:${scraped},bind=127.0.0.1,reuseaddr,fork`, `UNIX-CONNECT:${sock}`]),
    );
  }
  writeFileSync(
    join(dir, "prometheus.yml"),
    [
      "global:",
      "  scrape_interval: 1s",
      "  evaluation_interval: 1s",
      "scrape_configs:",
      "  - job_name: exporter",
      "    honor_labels: true",
      "    static_configs:",
      `      - targets: ["127.0.0.1:${scraped}"]`,
      "",
    ].join("\n"),
  );
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  const args = [
    `--config.file=${join(dir, "prometheus.yml")}`,
    `--storage.tsdb.path=${join(dir, "data")}`,
    `--web.listen-address=127.0.0.1:${port}`,
    "--log.level=warn",
  ];
  // `ip netns exec` replaces itself with Prometheus: the signal reaches it.
  const prom = netns ? startLogged("ip", ["netns", "exec", netns, "prometheus", ...args]) : startLogged("prometheus", args);
  const log = () => prom.log;
  const extras = [];

  const stop = async () => {
    for (const e of extras.reverse()) await e();
    await stopLogged(prom);
    await stopRelays();
    await new Promise((r) => exporter.close(r));
    rmSync(dir, { recursive: true, force: true });
  };

  // A GET to Prometheus from where it is served.
  const get = async (target) => {
    if (netns) return getInNetns(netns, `${url}${target}`);
    const r = await fetch(`${url}${target}`);
    return { status: r.status, body: await r.text() };
  };

  const objects = (spec.pods?.length ?? 0) + (spec.nodes?.length ?? 0);
  try {
    await waitFor(async () => (await get("/-/ready")).status === 200, "Prometheus answers /-/ready", log);
    const count = encodeURIComponent("count(container_memory_working_set_bytes)");
    await waitFor(
      async () => {
        const r = JSON.parse((await get(`/api/v1/query?query=${count}`)).body);
        return r.data?.result?.[0]?.value?.[1] === String(objects);
      },
      "the exporter's memory series in Prometheus",
      () => `${log()}${relays.map((r) => r.log).join("")}`,
    );
  } catch (e) {
    await stop();
    throw e;
  }

  return {
    url,
    objects,
    // nginx in front of this Prometheus: 401 without "Bearer <token>".
    async withNginx(token) {
      if (netns) throw new Error("withNginx: not offered for a Prometheus inside a network namespace");
      const ndir = join(dir, "nginx");
      mkdirSync(join(ndir, "tmp"), { recursive: true });
      const nport = await freePort();
      writeFileSync(
        join(ndir, "nginx.conf"),
        `pid ${ndir}/nginx.pid;
error_log stderr;
events { worker_connections 64; }
http {
  access_log ${ndir}/access.log;
  client_body_temp_path ${ndir}/tmp/body;
  proxy_temp_path ${ndir}/tmp/proxy;
  fastcgi_temp_path ${ndir}/tmp/fastcgi;
  uwsgi_temp_path ${ndir}/tmp/uwsgi;
  scgi_temp_path ${ndir}/tmp/scgi;
  server {
    listen 127.0.0.1:${nport};
    location / {
      if ($http_authorization != "Bearer ${token}") { return 401; }
      proxy_pass ${url};
    }
  }
}
`,
      );
      let nlog = "";
      const nginx = spawn("nginx", ["-p", ndir, "-c", join(ndir, "nginx.conf"), "-e", "stderr", "-g", "daemon off;"], {
        stdio: ["ignore", "pipe", "pipe"],
      });
      nginx.stdout.on("data", (c) => (nlog += c));
      nginx.stderr.on("data", (c) => (nlog += c));
      const nexited = new Promise((r) => nginx.on("exit", r));
      extras.push(async () => {
        nginx.kill("SIGTERM");
        await nexited;
      });
      const nurl = `http://127.0.0.1:${nport}`;
      await waitFor(async () => (await fetch(`${nurl}/`)).status === 401, "nginx answers", () => nlog);
      return { url: nurl, accessLog: () => readFileSync(join(ndir, "access.log"), "utf8") };
    },
    stop,
  };
}
