// The access answer for a context, kind and namespace as React state: the
// known answer at once, else the permissive default until the answer comes.
import { useEffect, useState } from "react";
import { useLiveDeps } from "../live/deps";
import type { Gvk } from "../live/types";
import { PERMISSIVE_ACCESS, accessKey, pageAccessCache, type AccessCache, type ResourceAccess } from "./access";

export function useResourceAccess(
  context: string | null | undefined,
  gvk: Gvk | null | undefined,
  namespace: string | null | undefined,
  cache: AccessCache = pageAccessCache,
): ResourceAccess {
  const { commands } = useLiveDeps();
  const group = gvk?.group ?? "";
  const version = gvk?.version ?? "";
  const kind = gvk?.kind ?? "";
  const known = context && gvk ? cache.peek(context, gvk, namespace) : undefined;
  const [answer, setAnswer] = useState<{ key: string; access: ResourceAccess } | null>(null);
  const key = accessKey(context ?? "", { group, version, kind }, namespace);

  useEffect(() => {
    // A known answer is read during render; asking again would only render
    // the same answer twice.
    if (!context || !kind || cache.peek(context, { group, version, kind }, namespace)) return;
    let current = true;
    cache
      .ask((q) => commands.access.resourceAccess(q), context, { group, version, kind }, namespace)
      .then((access) => {
        if (current) setAnswer({ key, access });
      });
    return () => {
      current = false;
    };
  }, [cache, commands, context, group, version, kind, namespace, key]);

  if (known) return known;
  return answer && answer.key === key ? answer.access : PERMISSIVE_ACCESS;
}
