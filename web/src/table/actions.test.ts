import { describe, expect, it, vi } from "vitest";
import { translate } from "../i18n";
import type { Gvk, ResourceRow } from "../live/types";
import { PERMISSIVE_ACCESS, type ResourceAccess } from "./access";
import { rowActions, type RowActionInput } from "./actions";
import { resourceWordOf } from "./resource-word";
import { rememberNamespaced } from "../catalog/catalog";

const t = (k: string, p?: Record<string, string | number>) => translate("en", k, p);

const row = (extra: Partial<ResourceRow> = {}): ResourceRow => ({
  key: "uid-1",
  name: "web",
  namespace: "shop",
  createdAt: null,
  status: "ok",
  reason: null,
  columns: {},
  ...extra,
});

const gvk = (kind: string, group = "apps"): Gvk => ({ group, version: "v1", kind });

function build(kind: string, extra: Partial<RowActionInput> = {}, group = "apps") {
  const g = gvk(kind, group);
  // As the list tab hands them: logs and shell only for Pods.
  const handlers = {
    onEdit: vi.fn(),
    onLogs: kind === "Pod" ? vi.fn() : undefined,
    onShell: kind === "Pod" ? vi.fn() : undefined,
    onForward: vi.fn(),
    onScale: vi.fn(),
    onCommand: vi.fn(),
    onAsk: vi.fn(),
  };
  const input: RowActionInput = {
    row: row(),
    gvk: g,
    access: PERMISSIVE_ACCESS,
    resource: resourceWordOf(g),
    assistantEnabled: true,
    t,
    ...handlers,
    ...extra,
  };
  return { actions: rowActions(input), handlers, input };
}

const ids = (kind: string, extra: Partial<RowActionInput> = {}, group = "apps") => build(kind, extra, group).actions.map((a) => a.id);

describe("row actions", () => {
  it.each<[string, string, Partial<RowActionInput>, string[]]>([
    ["Pod", "", {}, ["ask", "edit", "logs", "shell", "forward", "delete"]],
    ["Deployment", "apps", {}, ["ask", "edit", "scale", "restart", "delete"]],
    ["StatefulSet", "apps", {}, ["ask", "edit", "scale", "restart", "delete"]],
    ["DaemonSet", "apps", {}, ["ask", "edit", "restart", "delete"]],
    ["ReplicaSet", "apps", {}, ["ask", "edit", "scale", "delete"]],
    ["Service", "", {}, ["ask", "edit", "forward", "delete"]],
    ["Node", "", {}, ["ask", "edit", "cordon", "delete"]],
    ["ConfigMap", "", { onAsk: undefined }, ["edit", "delete"]],
    ["Pod", "", { assistantEnabled: false }, ["edit", "logs", "shell", "forward", "delete"]],
    ["Pod", "", { onForward: undefined, onShell: undefined }, ["ask", "edit", "logs", "delete"]],
    ["Deployment", "apps", { onScale: undefined }, ["ask", "edit", "restart", "delete"]],
  ])("%s offers what its kind and handlers allow", (kind, group, extra, expected) => {
    expect(ids(kind, extra, group)).toEqual(expected);
  });

  it("puts separators above edit (after ask) and delete, and draws delete destructive", () => {
    const { actions } = build("Deployment");
    expect(actions.filter((a) => a.separator).map((a) => a.id)).toEqual(["edit", "delete"]);
    expect(actions.filter((a) => a.destructive).map((a) => a.id)).toEqual(["delete"]);
    const noAsk = build("Deployment", { onAsk: undefined }).actions;
    expect(noAsk.filter((a) => a.separator).map((a) => a.id)).toEqual(["delete"]);
  });

  it("cordons a schedulable node and uncordons a cordoned one", () => {
    for (const [scheduling, label, cordon] of [
      ["cordoned", "Uncordon", false],
      ["schedulable", "Cordon", true],
    ] as const) {
      const { actions, handlers } = build("Node", { row: row({ name: "n1", namespace: null, columns: { scheduling } }) }, "");
      const a = actions.find((x) => x.id === "cordon")!;
      expect(a.label).toBe(label);
      a.run();
      expect(handlers.onCommand).toHaveBeenCalledWith({ kind: "cordon", name: "n1", cordon });
    }
  });

  it("restarts with the current time as ISO 8601 UTC with milliseconds and deletes by gvk, namespace and name", () => {
    const now = new Date(Date.UTC(2026, 2, 4, 5, 6, 7, 89));
    const { actions, handlers } = build("DaemonSet", { now: () => now });
    actions.find((a) => a.id === "restart")!.run();
    actions.find((a) => a.id === "delete")!.run();
    expect(handlers.onCommand.mock.calls).toEqual([
      [{ kind: "rolloutRestart", gvk: gvk("DaemonSet"), namespace: "shop", name: "web", timestamp: "2026-03-04T05:06:07.089Z" }],
      [{ kind: "delete", gvk: gvk("DaemonSet"), namespace: "shop", name: "web" }],
    ]);
  });

  it("hands the row to the row handlers", () => {
    const { actions, handlers, input } = build("Pod", {}, "");
    for (const id of ["edit", "logs", "shell", "forward"]) actions.find((a) => a.id === id)!.run();
    for (const fn of [handlers.onEdit, handlers.onLogs!, handlers.onShell!, handlers.onForward]) expect(fn).toHaveBeenCalledWith(input.row);
  });

  it("disables denied actions with the missing right naming the row's namespace", () => {
    const access: ResourceAccess = { ...PERMISSIVE_ACCESS, complete: true, exec: false, portForward: false, delete: false, logs: false };
    const { actions } = build("Pod", { access }, "");
    const state = Object.fromEntries(actions.map((a) => [a.id, [a.disabled, a.tooltip, a.destructive]]));
    expect(state).toEqual({
      ask: [false, null, false],
      edit: [false, null, false],
      logs: [true, "You lack the right to “get pods/log” in shop.", false],
      shell: [true, "You lack the right to “create pods/exec” in shop.", false],
      forward: [true, "You lack the right to “create pods/portforward” in shop.", false],
      delete: [true, "You lack the right to “delete pods” in shop.", false],
    });
  });

  it("names the cluster for a cluster-wide row and nodes for cordon", () => {
    const access: ResourceAccess = { ...PERMISSIVE_ACCESS, complete: true, patch: false, get: false };
    const { actions } = build("Node", { access, row: row({ namespace: null }) }, "");
    expect(actions.find((a) => a.id === "cordon")!.tooltip).toBe("You lack the right to “patch nodes” in this cluster.");
    expect(actions.find((a) => a.id === "edit")!.tooltip).toBe("You lack the right to “get nodes” in this cluster.");
  });

  it("uses the resource name discovery reported for a custom kind", () => {
    rememberNamespaced([{ group: "example.com", version: "v1", kind: "Gadget", plural: "gadgetries", namespaced: true }]);
    const access: ResourceAccess = { ...PERMISSIVE_ACCESS, complete: true, delete: false };
    const { actions } = build("Gadget", { access }, "example.com");
    expect(actions.find((a) => a.id === "delete")!.tooltip).toBe("You lack the right to “delete gadgetries” in shop.");
  });

  it.each<[ResourceRow["status"], string | null, string, string]>([
    ["error", "OOMKilled", "Why is this red?", "What is wrong with Pod shop/web (OOMKilled)? Look into it and name the most likely cause."],
    ["warning", null, "Why is this red?", "What is wrong with Pod shop/web? Look into it and name the most likely cause."],
    ["ok", null, "Explain", "Explain Pod shop/web to me: what it is for, and whether something is wrong with it right now."],
  ])("asks about a %s row", (status, reason, label, prompt) => {
    const { actions, handlers } = build("Pod", { row: row({ status, reason }) }, "");
    const ask = actions.find((a) => a.id === "ask")!;
    expect(ask.label).toBe(label);
    ask.run();
    expect(handlers.onAsk).toHaveBeenCalledWith(prompt);
  });
});
