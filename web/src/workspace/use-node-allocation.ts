// The node allocation of a context while a Nodes list is visible: asked at
// once and every 10 s, and no more while hidden. The last answer stays while
// hidden; an answer for another context is never handed out.
import { useEffect, useState } from "react";
import { useLiveDeps } from "../live/deps";
import { NO_ALLOCATION, pollNodeAllocation, type NodeAllocationMap } from "./node-allocation";

export function useNodeAllocation(context: string | null | undefined, enabled: boolean): NodeAllocationMap {
  const { commands } = useLiveDeps();
  const [kept, setKept] = useState<{ context: string; value: NodeAllocationMap } | null>(null);
  useEffect(() => {
    if (!context || !enabled) return;
    return pollNodeAllocation(
      () => commands.nodes.allocation(context),
      (value) => setKept({ context, value }),
    );
  }, [context, enabled, commands]);
  return kept && kept.context === context ? kept.value : NO_ALLOCATION;
}
