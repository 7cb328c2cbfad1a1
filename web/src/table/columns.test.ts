import { describe, expect, it } from "vitest";
import { gridTemplate, minWidthRem, tableColumns, tableLayout } from "./columns";

const keys = (kind: string, showNamespace = true, metrics = false, actions = false) =>
  tableColumns({ kind, showNamespace, metrics, actions }).map((c) => c.key);

describe("table columns", () => {
  it.each<[string, boolean, boolean, boolean, string[]]>([
    ["Pod", true, true, true, ["status", "name", "namespace", "ready", "restarts", "oom", "qos", "node", "cpu", "memory", "age", "__reason", "__actions"]],
    ["Node", false, true, false, ["status", "name", "roles", "cpuRequested", "podsUsed", "scheduling", "version", "os", "cpu", "memory", "age", "__reason"]],
    ["Deployment", true, true, true, ["status", "name", "namespace", "ready", "age", "__reason", "__actions"]],
    ["ServiceAccount", true, false, false, ["status", "name", "namespace", "age", "__reason"]],
    ["Gadget", true, false, false, ["status", "name", "namespace", "ready", "age", "__reason"]],
    ["Secret", true, false, false, ["status", "name", "namespace", "type", "keys", "age", "__reason"]],
  ])("%s (namespace %s, metrics %s, actions %s)", (kind, ns, metrics, actions, expected) => {
    expect(keys(kind, ns, metrics, actions)).toEqual(expected);
  });

  it("lays growing columns out as minmax tracks and adds gaps and padding to the minimum width", () => {
    const cols = tableColumns({ kind: "ConfigMap", showNamespace: true, metrics: false, actions: true });
    expect(gridTemplate(cols)).toBe("1.75rem minmax(9rem, 3fr) minmax(6rem, 1fr) 6rem 4rem minmax(6rem, 2fr) 1.75rem");
    // 34.5 rem of columns, six gaps of .5 rem, .75 rem on each side.
    expect(minWidthRem(cols)).toBe(34.5 + 3 + 1.5);
  });

  it("makes one layout per kind and column set", () => {
    const a = tableLayout({ kind: "Pod", showNamespace: true, metrics: false, actions: true });
    expect(tableLayout({ kind: "Pod", showNamespace: true, metrics: false, actions: true })).toBe(a);
    expect(tableLayout({ kind: "Pod", showNamespace: true, metrics: true, actions: true })).not.toBe(a);
  });

  it("marks the numeric kind columns", () => {
    const numeric = tableColumns({ kind: "Pod", showNamespace: true, metrics: true, actions: false }).filter((c) => c.numeric);
    expect(numeric.map((c) => c.key)).toEqual(["restarts", "oom", "cpu", "memory"]);
  });
});
