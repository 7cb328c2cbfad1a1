import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { scriptedBridge, settle } from "../testing/scripted-bridge";
import { METRICS_INTERVAL_MS, pollMetrics } from "./metrics";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

it("asks at once and every 15 s; a failure gives null; answers after the stop are dropped", async () => {
  const b = scriptedBridge();
  const values: unknown[] = [];
  const stop = pollMetrics(() => b.commands.cluster.metricsSnapshot("c1"), (v) => values.push(v));
  const asked = () => b.calls("metrics_snapshot");
  expect(asked().map((c) => c.args)).toEqual([{ context: "c1" }]);
  b.answer(asked()[0], { pods: { "pod/ns/a": { cpuMillis: 5 } } });
  await settle();
  await vi.advanceTimersByTimeAsync(METRICS_INTERVAL_MS - 1);
  expect(asked()).toHaveLength(1);
  await vi.advanceTimersByTimeAsync(1);
  expect(asked()).toHaveLength(2);
  b.fail(asked()[1], "metrics unavailable");
  await settle();
  await vi.advanceTimersByTimeAsync(METRICS_INTERVAL_MS);
  stop();
  b.answer(asked()[2], { late: true });
  await settle();
  await vi.advanceTimersByTimeAsync(METRICS_INTERVAL_MS * 3);
  expect(asked()).toHaveLength(3);
  expect(values).toEqual([{ pods: { "pod/ns/a": { cpuMillis: 5 } } }, null]);
});
