import { describe, expect, it } from "vitest";
import { namespaceNames } from "./namespace-names";
import type { ResourceRow, SubStatus } from "./types";

const row = (name: string, namespace: string | null): ResourceRow => ({
  key: `${namespace}/${name}`,
  name,
  namespace,
  createdAt: null,
  status: "ok",
  reason: null,
  columns: {},
});

describe("namespaceNames", () => {
  const namespaces = [row("zeta", null), row("alpha", null), row("Beta", null)];
  const shown = [row("p1", "team-b"), row("p2", "team-a"), row("p3", "team-b"), row("node", null), row("p4", "")];
  const cases: Array<[string, SubStatus, string[]]> = [
    ["the Namespace rows, locale-sorted", { state: "ready" }, ["alpha", "Beta", "zeta"]],
    ["while loading, what arrived so far", { state: "loading" }, ["alpha", "Beta", "zeta"]],
    ["forbidden: the distinct namespaces of the shown rows", { state: "forbidden", message: "no" }, ["team-a", "team-b"]],
  ];
  it.each(cases)("%s", (_, status, expected) => {
    const rows = status.state === "forbidden" ? [] : namespaces;
    expect(namespaceNames(status, rows, shown)).toEqual(expected);
  });
});
