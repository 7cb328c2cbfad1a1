import { describe, expect, it } from "vitest";
import { makeCommands } from "./commands";

function recorder() {
  const calls: Array<[string, unknown]> = [];
  const invoke = ((cmd: string, args?: Record<string, unknown>) => {
    calls.push([cmd, args]);
    return Promise.resolve(`answer of ${cmd}`);
  }) as never;
  return { calls, c: makeCommands(invoke) };
}

const ch = { onmessage: () => {} };
const T = { context: "c", gvk: { group: "", version: "v1", kind: "Pod" }, scope: { kind: "allNamespaces" } };
const G = { group: "apps", version: "v1", kind: "Deployment" };

// [group, member, positional arguments, command, argument object (key order counts)]
const table: Array<[string, string, unknown[], string, Record<string, unknown>]> = [
  ["alerts", "list", ["c1"], "list_alert_rules", { id: "c1" }],
  ["alerts", "stalled", ["c1"], "stalled_alert_rules", { id: "c1" }],
  ["alerts", "save", ["c1", { n: 1 }], "save_alert_rule", { id: "c1", rule: { n: 1 } }],
  ["alerts", "remove", ["c1", "r"], "delete_alert_rule", { id: "c1", ruleId: "r" }],
  ["alerts", "acknowledge", ["c1", "r", "o"], "acknowledge_alert", { context: "c1", ruleId: "r", object: "o" }],
  ["alerts", "diagnoses", ["c1"], "list_diagnoses", { context: "c1" }],
  ["alerts", "incident", ["c1", "r", "o"], "incident", { context: "c1", ruleId: "r", object: "o" }],
  ["alerts", "recurrence", ["c1", ["o"], "1h"], "alert_recurrence", { context: "c1", objects: ["o"], window: "1h" }],
  ["alerts", "watch", ["c1", ch], "watch_alerts", { id: "c1", channel: ch }],
  ["apiResources", "list", ["c1"], "api_resources", { context: "c1", refresh: false }],
  ["apiResources", "list", ["c1", true], "api_resources", { context: "c1", refresh: true }],
  ["search", "search", ["c1", "ngi"], "search_objects", { context: "c1", query: "ngi", limit: 20 }],
  ["search", "search", ["c1", "ngi", 5], "search_objects", { context: "c1", query: "ngi", limit: 5 }],
  ["nodes", "allocation", ["c1"], "node_allocation", { context: "c1" }],
  ["forward", "ports", ["c1", G, "ns", "web"], "object_ports", { context: "c1", gvk: G, namespace: "ns", name: "web" }],
  ["forward", "start", [{ x: 1 }], "start_port_forward", { target: { x: 1 } }],
  ["forward", "stop", ["c1", 7], "stop_port_forward", { context: "c1", id: 7 }],
  ["forward", "list", ["c1"], "list_port_forwards", { context: "c1" }],
  ["access", "resourceAccess", [{ q: 1 }], "resource_access", { query: { q: 1 } }],
  ["access", "listable", [{ q: 2 }], "listable", { query: { q: 2 } }],
  ["agentExec", "needsTyped", ["s", "k"], "exec_needs_typed", { session: "s", call: "k" }],
  ["agentExec", "approve", ["s", "k", "web"], "approve_agent_exec", { session: "s", call: "k", confirmation: "web" }],
  ["agentExec", "reject", ["s", "k"], "reject_agent_exec", { session: "s", call: "k" }],
  ["agentSessions", "create", ["c1"], "create_agent_session", { context: "c1" }],
  ["agentSessions", "list", ["c1"], "agent_sessions", { context: "c1" }],
  ["agentSessions", "get", ["i"], "agent_session", { id: "i" }],
  ["agentSessions", "cancel", ["i"], "cancel_agent_session", { id: "i" }],
  ["agentSessions", "note", ["i", "t"], "note_agent_event", { id: "i", text: "t" }],
  ["agentSessions", "resolveCommand", ["i", "k", "ok"], "resolve_agent_command", { id: "i", call: "k", outcome: "ok" }],
  ["agentSessions", "resolveQuestion", ["i", "k", "a"], "resolve_agent_question", { id: "i", call: "k", answer: "a" }],
  ["agentSessions", "close", ["i"], "close_agent_session", { id: "i" }],
  ["sshConfig", "aliases", [], "ssh_config_aliases", {}],
  ["sshConfig", "resolve", ["h"], "ssh_config_resolve", { host: "h" }],
  ["settings", "get", [], "get_settings", {}],
  ["settings", "setAssistant", [true], "set_assistant_enabled", { enabled: true }],
  ["settings", "setTray", [false], "set_tray", { enabled: false }],
  ["settings", "autostart", [], "autostart_enabled", {}],
  ["settings", "setAutostart", [true], "set_autostart", { enabled: true }],
  ["settings", "setLlm", [{ a: 1 }], "set_llm_settings", { llm: { a: 1 } }],
  ["settings", "setForward", [{ b: 1 }], "set_forward_settings", { forward: { b: 1 } }],
  ["settings", "setLanguage", ["en"], "set_language", { language: "en" }],
  ["settings", "completeSetup", [], "complete_setup", {}],
  ["settings", "setUpdater", [{ u: 1 }], "set_updater_settings", { updater: { u: 1 } }],
  ["settings", "setCredentials", ["p", "k"], "set_llm_credentials", { provider: "p", apiKey: "k" }],
  ["settings", "credentials", [], "llm_credentials", {}],
  ["settings", "models", ["p"], "llm_models", { provider: "p" }],
  ["settings", "detectOllama", [], "detect_ollama", {}],
  ["contexts", "listContexts", [], "list_contexts", {}],
  ["contexts", "reloadContexts", [], "reload_contexts", {}],
  ["contexts", "setPinned", ["i", true], "set_context_pinned", { id: "i", pinned: true }],
  ["contexts", "setProduction", ["i", true], "set_context_production", { id: "i", isProduction: true }],
  ["contexts", "setColor", ["i", "red"], "set_context_color", { id: "i", color: "red" }],
  ["contexts", "setDisplayName", ["i", "n"], "set_context_display_name", { id: "i", displayName: "n" }],
  ["contexts", "tunnelStatus", ["i"], "tunnel_status", { id: "i" }],
  ["contexts", "trustHostKey", ["i"], "trust_host_key", { id: "i" }],
  ["contexts", "trustHostKey", ["i", "SHA256:f"], "trust_host_key", { id: "i", fingerprint: "SHA256:f" }],
  ["contexts", "sshKeyNeedsPassphrase", ["/k"], "ssh_key_needs_passphrase", { path: "/k" }],
  ["contexts", "storeSshPassphrase", ["/k", "pw"], "store_ssh_passphrase", { path: "/k", passphrase: "pw" }],
  ["contexts", "addKubeconfig", ["/c"], "add_kubeconfig", { path: "/c" }],
  ["contexts", "removeKubeconfig", ["/c"], "remove_kubeconfig", { path: "/c" }],
  ["contexts", "setTunnel", ["i", { t: 1 }], "set_context_tunnel", { id: "i", tunnel: { t: 1 } }],
  ["contexts", "setPrometheus", ["i", { p: 1 }], "set_context_prometheus", { id: "i", prometheus: { p: 1 } }],
  ["contexts", "setPrometheusToken", ["i", "tok"], "set_prometheus_token", { id: "i", token: "tok" }],
  ["contexts", "testPrometheus", ["i", { p: 2 }], "test_prometheus", { id: "i", prometheus: { p: 2 } }],
  ["contexts", "trustPrometheusHostKey", [{ p: 3 }], "trust_prometheus_host_key", { prometheus: { p: 3 } }],
  [
    "contexts",
    "trustPrometheusHostKey",
    [{ p: 3 }, "SHA256:f"],
    "trust_prometheus_host_key",
    { prometheus: { p: 3 }, fingerprint: "SHA256:f" },
  ],
  ["contexts", "writeTextFile", ["/f", "x"], "write_text_file", { path: "/f", contents: "x" }],
  ["contexts", "reorderContexts", [["a", "b"]], "reorder_contexts", { ids: ["a", "b"] }],
  ["cluster", "connect", ["i"], "connect_context", { id: "i" }],
  ["cluster", "disconnect", ["i"], "disconnect_context", { id: "i" }],
  ["cluster", "subscribe", [T, ch], "subscribe", { target: T, channel: ch }],
  ["cluster", "unsubscribe", ["c1", 3], "unsubscribe", { context: "c1", lease: 3 }],
  ["cluster", "heartbeat", ["c1", [1, 2]], "heartbeat", { context: "c1", leases: [1, 2] }],
  ["cluster", "snapshot", [T], "snapshot", { target: T }],
  ["cluster", "getObject", [T, "ns", "p"], "get_object", { target: T, namespace: "ns", name: "p" }],
  ["cluster", "getObjectTimeline", ["c1", G, "u"], "object_timeline", { context: "c1", gvk: G, key: "u" }],
  ["cluster", "deploymentRevisions", ["c1", "ns", "d"], "deployment_revisions", { context: "c1", namespace: "ns", name: "d" }],
  ["cluster", "previewRollback", ["c1", "ns", "d", 4], "preview_rollback", { context: "c1", namespace: "ns", name: "d", revision: 4 }],
  ["cluster", "getObjectDetail", [T, null, "n"], "get_object_detail", { target: T, namespace: null, name: "n" }],
  ["cluster", "startLogs", ["c1", { r: 1 }, ch], "start_logs", { context: "c1", request: { r: 1 }, channel: ch }],
  ["cluster", "stopLogs", ["c1", 7], "stop_logs", { context: "c1", session: 7, channel: null }],
  ["cluster", "stopLogs", ["c1", 7, ch], "stop_logs", { context: "c1", session: 7, channel: ch }],
  ["cluster", "setLogsActive", ["c1", 7, false], "set_logs_active", { context: "c1", session: 7, active: false }],
  ["cluster", "startShell", ["c1", { r: 2 }, ch], "start_shell", { context: "c1", request: { r: 2 }, channel: ch }],
  ["cluster", "writeShell", ["c1", 3, "aGk="], "write_shell", { context: "c1", session: 3, base64: "aGk=" }],
  ["cluster", "resizeShell", ["c1", 3, 80, 24], "resize_shell", { context: "c1", session: 3, cols: 80, rows: 24 }],
  ["cluster", "shellScrollback", ["c1", 3], "shell_scrollback", { context: "c1", session: 3 }],
  ["cluster", "stopShell", ["c1", 3], "stop_shell", { context: "c1", session: 3 }],
  ["cluster", "podContainers", ["c1", "ns", "p"], "pod_containers", { context: "c1", namespace: "ns", pod: "p" }],
  ["cluster", "metricsSnapshot", ["c1"], "metrics_snapshot", { context: "c1" }],
  ["cluster", "clusterMetrics", ["c1"], "cluster_metrics", { context: "c1" }],
  ["cluster", "metricsSeries", ["c1", "ns", "p"], "metrics_series", { context: "c1", namespace: "ns", name: "p" }],
  ["cluster", "getManifest", [T, "ns", "p"], "get_manifest", { target: T, namespace: "ns", name: "p" }],
  ["cluster", "previewCommand", ["c1", { kind: "delete" }], "preview_command", { context: "c1", command: { kind: "delete" } }],
  ["cluster", "executeCommand", ["c1", 7], "execute_command", { context: "c1", preview: 7, confirmation: null }],
  ["cluster", "executeCommand", ["c1", 7, "web"], "execute_command", { context: "c1", preview: 7, confirmation: "web" }],
  ["cluster", "discardCommand", ["c1", 7], "discard_command", { context: "c1", preview: 7 }],
  ["cluster", "getObjectEvents", ["c1", "ns", "p", "u"], "get_object_events", { context: "c1", namespace: "ns", name: "p", uid: "u" }],
  ["cluster", "schemaFields", ["c1", G, ["spec"]], "schema_fields", { context: "c1", gvk: G, path: ["spec"] }],
  ["cluster", "describeManifest", ["c1", "kind: Pod"], "describe_manifest", { context: "c1", manifest: "kind: Pod" }],
  ["cluster", "getRelatedPods", [T, "ns", "d"], "get_related_pods", { target: T, namespace: "ns", name: "d" }],
  ["updater", "status", [], "update_status", {}],
  ["updater", "check", [], "check_update", {}],
  ["updater", "install", [], "install_update", {}],
  ["updater", "dismiss", [], "dismiss_update", {}],
  ["updater", "notes", [], "release_notes", { version: null }],
  ["updater", "notes", ["0.6.0"], "release_notes", { version: "0.6.0" }],
  ["updater", "version", [], "app_version", {}],
  ["updater", "takeNotesHint", [], "take_release_notes_hint", {}],
];

describe("command wrappers", () => {
  it.each(table)("%s.%s(%j) invokes %s with its argument object", async (group, member, params, cmd, args) => {
    const { calls, c } = recorder();
    const fn = (c as unknown as Record<string, Record<string, (...a: unknown[]) => Promise<unknown>>>)[group][member];
    await expect(fn(...params)).resolves.toBe(`answer of ${cmd}`);
    expect(calls).toHaveLength(1);
    expect(calls[0][0]).toBe(cmd);
    expect(calls[0][1]).toEqual(args);
    // Key order is part of the contract: the object is sent as built.
    expect(Object.keys(calls[0][1] as object)).toEqual(Object.keys(args));
  });

  it("covers every member of every group", () => {
    const { c } = recorder();
    const members = Object.entries(c).flatMap(([g, m]) => Object.keys(m).map((k) => `${g}.${k}`));
    const tested = new Set(table.map(([g, m]) => `${g}.${m}`));
    expect(members.filter((m) => !tested.has(m))).toEqual([]);
    expect(Object.keys(c)).toEqual([
      "alerts", "apiResources", "search", "nodes", "forward", "access", "agentExec",
      "agentSessions", "sshConfig", "settings", "contexts", "cluster", "updater",
    ]);
  });

  it("hands a failure back unchanged: the same rejection, no retry", async () => {
    let n = 0;
    const c = makeCommands((() => {
      n++;
      return Promise.reject("Verbindung zu Context prod fehlgeschlagen: timeout");
    }) as never);
    await expect(c.cluster.connect("prod")).rejects.toBe("Verbindung zu Context prod fehlgeschlagen: timeout");
    expect(n).toBe(1);
  });
});
