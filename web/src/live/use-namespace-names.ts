// The sorted namespace names of a context, from a live Namespace subscription
// that stays active while the caller is hidden (it is small and shared).
import { useMemo } from "react";
import { namespaceNames } from "./namespace-names";
import { useSubscription } from "./use-subscription";
import { ALL_NAMESPACES, type ResourceRow, type Target } from "./types";

export function useNamespaceNames(context: string | null | undefined, fallbackRows: readonly ResourceRow[] = []): string[] {
  const target = useMemo<Target | null>(
    () => (context ? { context, gvk: { group: "", version: "v1", kind: "Namespace" }, scope: ALL_NAMESPACES } : null),
    [context],
  );
  const { rows, status } = useSubscription(target);
  return useMemo(
    () => (context ? namespaceNames(status, rows, fallbackRows) : []),
    [context, status, rows, fallbackRows],
  );
}
