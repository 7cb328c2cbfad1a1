// The usage figures of a context, renewed every 15 s while enabled. The last
// value stays when the hook is disabled or the context changes, until the next
// answer replaces it.
import { useEffect, useState } from "react";
import { useLiveDeps } from "./deps";
import { pollMetrics } from "./metrics";

export function useMetricsSnapshot<T = unknown>(context: string | null | undefined, enabled: boolean): T | null {
  const { commands } = useLiveDeps();
  const [value, setValue] = useState<T | null>(null);
  useEffect(() => {
    if (!context || !enabled) return;
    return pollMetrics(
      () => commands.cluster.metricsSnapshot(context),
      (v) => setValue(v as T | null),
    );
  }, [context, enabled, commands]);
  return value;
}
