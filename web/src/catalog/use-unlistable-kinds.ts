// The kinds of the tree the user may not list in this context and namespace,
// asked again whenever the context, the kinds or the namespace change; an
// answer to an earlier question is dropped.
import { useEffect, useRef, useState } from "react";
import { useLiveDeps } from "../live/deps";
import type { Gvk } from "../live/types";
import { kindKey } from "./catalog";
import { unlistableKinds } from "./unlistable";

const NONE: ReadonlySet<string> = new Set();

export function useUnlistableKinds(
  context: string | null | undefined,
  gvks: readonly Gvk[],
  namespace: string | null | undefined,
): ReadonlySet<string> {
  const { commands } = useLiveDeps();
  const [state, setState] = useState<{ context: string | null; set: ReadonlySet<string> }>({ context: null, set: NONE });
  const joined = gvks.map(kindKey).join("\n");
  const latestGvks = useRef(gvks);
  latestGvks.current = gvks;

  useEffect(() => {
    const ctx = context ?? null;
    if (!ctx || joined === "") {
      setState({ context: ctx, set: NONE });
      return;
    }
    let stale = false;
    const query = { context: ctx, gvks: [...latestGvks.current], namespace: namespace ?? null };
    void unlistableKinds((q) => commands.access.listable(q), query).then((set) => {
      if (!stale) setState({ context: ctx, set });
    });
    return () => {
      stale = true;
    };
  }, [context, joined, namespace, commands]);

  // Marks learnt for another context are never shown for this one.
  return state.context === (context ?? null) ? state.set : NONE;
}
