import { describe, expect, it } from "vitest";
import { indicatorState } from "./indicator";
import type { LeaseState, SubStatus } from "../live/types";

describe("connection indicator", () => {
  const degraded: SubStatus = { state: "degraded", message: "cut" };
  const forbidden: SubStatus = { state: "forbidden", message: "no" };
  const cases: Array<[string, SubStatus, LeaseState, string]> = [
    ["ready once the first snapshot is applied", { state: "ready" }, "held", "ready"],
    ["a ready status before the first snapshot still loads", { state: "ready" }, "pending", "loading"],
    ["loading before the answer", { state: "loading" }, "pending", "loading"],
    ["a failure before the answer shows", degraded, "pending", "degraded"],
    ["forbidden before the answer shows", forbidden, "pending", "forbidden"],
    ["a re-list shows loading beside the rows", { state: "loading" }, "held", "loading"],
    ["a lost lease is expired, not live", { state: "ready" }, "gone", "expired"],
    ["a lost lease is expired whatever the status", degraded, "gone", "expired"],
  ];
  it.each(cases)("%s", (_, status, lease, shown) => {
    expect(indicatorState(status, lease)).toBe(shown);
  });
});
