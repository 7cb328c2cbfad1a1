// The Prometheus section of the context settings dialog without React: the
// configuration it edits, the route shown and chosen, the hints, the test
// with its probe line and the save steps of the section.
import type { TunnelConfig } from "../app/types";
import { errorText } from "../lib/error-toast";

export interface PrometheusQueries {
  podCpu: string;
  podMemory: string;
  podNetRx: string;
  podNetTx: string;
  podFsUsed: string;
  nodeCpu: string;
  nodeMemory: string;
  nodeNetRx: string;
  nodeNetTx: string;
  nodeFsUsed: string;
}

export interface PrometheusConfig {
  url: string;
  throughTunnel: boolean;
  tunnel: TunnelConfig | null;
  usesToken: boolean;
  queries: PrometheusQueries;
}

// The back end's defaults, except that the node filesystem query has a
// single blank before the minus sign.
export const DEFAULT_QUERIES: Readonly<PrometheusQueries> = Object.freeze({
  podCpu: 'sum by (namespace, pod) (rate(container_cpu_usage_seconds_total{container!="", pod!=""}[2m])) * 1000',
  podMemory: 'sum by (namespace, pod) (container_memory_working_set_bytes{container!="", pod!=""})',
  podNetRx: "sum by (namespace, pod) (rate(container_network_receive_bytes_total[2m]))",
  podNetTx: "sum by (namespace, pod) (rate(container_network_transmit_bytes_total[2m]))",
  podFsUsed: 'sum by (namespace, pod) (container_fs_usage_bytes{container!=""})',
  nodeCpu: 'sum by (node) (rate(container_cpu_usage_seconds_total{id="/"}[2m])) * 1000',
  nodeMemory: 'sum by (node) (container_memory_working_set_bytes{id="/"})',
  nodeNetRx: 'sum by (node) (rate(container_network_receive_bytes_total{id="/"}[2m]))',
  nodeNetTx: 'sum by (node) (rate(container_network_transmit_bytes_total{id="/"}[2m]))',
  nodeFsUsed: 'sum by (node) (node_filesystem_size_bytes{mountpoint="/"} - node_filesystem_avail_bytes{mountpoint="/"})',
});

// The query fields in the order the section lists them, with their labels.
export const QUERY_FIELDS: readonly { key: keyof PrometheusQueries; label: string }[] = [
  { key: "podCpu", label: "ctx.queryPodCpu" },
  { key: "podMemory", label: "ctx.queryPodMemory" },
  { key: "podNetRx", label: "ctx.queryPodNetRx" },
  { key: "podNetTx", label: "ctx.queryPodNetTx" },
  { key: "podFsUsed", label: "ctx.queryPodFs" },
  { key: "nodeCpu", label: "ctx.queryNodeCpu" },
  { key: "nodeMemory", label: "ctx.queryNodeMemory" },
  { key: "nodeNetRx", label: "ctx.queryNodeNetRx" },
  { key: "nodeNetTx", label: "ctx.queryNodeNetTx" },
  { key: "nodeFsUsed", label: "ctx.queryNodeFs" },
];

export const defaultPrometheus = (): PrometheusConfig => ({
  url: "",
  throughTunnel: true,
  tunnel: null,
  usesToken: false,
  queries: { ...DEFAULT_QUERIES },
});

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

// An entry's prometheus value as the section edits it; null when the
// context has none (or an unreadable one). Missing fields take the defaults.
export function prometheusOf(value: unknown): PrometheusConfig | null {
  if (!isRecord(value)) return null;
  const queries = { ...DEFAULT_QUERIES };
  if (isRecord(value.queries))
    for (const { key } of QUERY_FIELDS) {
      const q = value.queries[key];
      if (typeof q === "string") queries[key] = q;
    }
  return {
    url: typeof value.url === "string" ? value.url : "",
    throughTunnel: typeof value.throughTunnel === "boolean" ? value.throughTunnel : true,
    tunnel: isRecord(value.tunnel) ? (value.tunnel as unknown as TunnelConfig) : null,
    usesToken: value.usesToken === true,
    queries,
  };
}

export type PrometheusRoute = "cluster" | "direct" | "own";

export const ROUTES: readonly { value: PrometheusRoute; label: string }[] = [
  { value: "cluster", label: "ctx.routeCluster" },
  { value: "direct", label: "ctx.routeDirect" },
  { value: "own", label: "ctx.routeOwn" },
];

// An own tunnel wins over the cluster's bastion.
export const routeOf = (c: Pick<PrometheusConfig, "tunnel" | "throughTunnel">): PrometheusRoute =>
  c.tunnel ? "own" : c.throughTunnel ? "cluster" : "direct";

export const newOwnTunnel = (): TunnelConfig => ({ host: "", port: 22, user: "", identityFile: null, jumps: [] });

// The configuration after choosing a route: the own route keeps the tunnel
// the configuration has, else takes the one the context has saved (left by
// choosing another route a moment ago), else starts a blank one.
export function chooseRoute(c: PrometheusConfig, route: PrometheusRoute, saved: TunnelConfig | null = null): PrometheusConfig {
  return {
    ...c,
    throughTunnel: route === "cluster",
    tunnel: route === "own" ? (c.tunnel ?? saved ?? newOwnTunnel()) : null,
  };
}

// The hint under the route choice; the cluster route without a bastion
// says that none is set up.
export function routeHint(route: PrometheusRoute, bastionOn: boolean): string {
  if (route === "cluster") return bastionOn ? "ctx.routeClusterHint" : "ctx.prometheusNoTunnel";
  return route === "direct" ? "ctx.routeDirectHint" : "ctx.routeOwnHint";
}

// Saving waits for the own tunnel's host and user.
export function ownTunnelIncomplete(on: boolean, c: PrometheusConfig): boolean {
  if (!on || !c.tunnel) return false;
  return (c.tunnel.host ?? "").trim() === "" || (c.tunnel.user ?? "").trim() === "";
}

export const canTest = (c: PrometheusConfig, testing: boolean): boolean => !testing && c.url.trim() !== "";

export interface PendingHostKey {
  host: string;
  fingerprint: string;
}

export interface PrometheusProbe {
  ok: boolean;
  series: number;
  message: string | null;
  pendingHostKey: PendingHostKey | null;
}

export const failedProbe = (err: unknown): PrometheusProbe => ({
  ok: false,
  series: 0,
  message: errorText(err),
  pendingHostKey: null,
});

// A probe as the back end answers it; fields of the wrong type count as absent.
export function readProbe(answer: unknown): PrometheusProbe {
  const a = isRecord(answer) ? answer : {};
  const key = isRecord(a.pendingHostKey) ? a.pendingHostKey : null;
  return {
    ok: a.ok === true,
    series: typeof a.series === "number" && Number.isFinite(a.series) ? a.series : 0,
    message: typeof a.message === "string" ? a.message : null,
    pendingHostKey:
      key && typeof key.host === "string" && typeof key.fingerprint === "string"
        ? { host: key.host, fingerprint: key.fingerprint }
        : null,
  };
}

export type ProbeLine =
  | { tone: "ok" | "warn"; key: string; params?: Record<string, string | number> }
  | { tone: "warn"; text: string };

export function probeLine(p: PrometheusProbe): ProbeLine {
  if (p.ok && p.series > 0) return { tone: "ok", key: "ctx.testOk", params: { count: p.series } };
  if (p.ok) return { tone: "warn", key: "ctx.testEmpty" };
  return { tone: "warn", text: p.message ?? "" };
}

export interface PrometheusCommands {
  setPrometheus(id: string, prometheus: PrometheusConfig | null): Promise<unknown>;
  setPrometheusToken(id: string, token: string | null): Promise<unknown>;
  testPrometheus(id: string, prometheus: PrometheusConfig): Promise<unknown>;
  trustPrometheusHostKey(prometheus: PrometheusConfig, fingerprint?: string): Promise<unknown>;
}

// A typed token is stored before anything uses the configuration; the
// store's answer is whether a token is kept now.
async function withToken(api: PrometheusCommands, id: string, c: PrometheusConfig, token: string): Promise<PrometheusConfig> {
  if (token.trim() === "") return c;
  const stored = await api.setPrometheusToken(id, token);
  return { ...c, usesToken: stored === true };
}

export interface TestOutcome {
  probe: PrometheusProbe;
  // The usesToken a stored token gave, when one was stored.
  usesToken: boolean | null;
}

// One test of the edited configuration: a typed token first, then the test
// with the address trimmed. Any failed call becomes the probe's message.
export async function runTest(api: PrometheusCommands, id: string, c: PrometheusConfig, token: string): Promise<TestOutcome> {
  let usesToken: boolean | null = null;
  try {
    const current = await withToken(api, id, c, token);
    if (current !== c) usesToken = current.usesToken;
    const answer = await api.testPrometheus(id, { ...current, url: current.url.trim() });
    return { probe: readProbe(answer), usesToken };
  } catch (err) {
    return { probe: failedProbe(err), usesToken };
  }
}

// The section's save steps: with the switch on, a typed token and then the
// configuration with its address trimmed; off saves null. A blank token
// field leaves a stored token alone.
export async function savePrometheus(
  api: PrometheusCommands,
  id: string,
  on: boolean,
  c: PrometheusConfig,
  token: string,
): Promise<void> {
  if (!on) {
    await api.setPrometheus(id, null);
    return;
  }
  const current = await withToken(api, id, c, token);
  await api.setPrometheus(id, { ...current, url: current.url.trim() });
}
