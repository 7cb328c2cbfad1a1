// The namespace filter as the root reads it. The filter store with its
// picker belongs to the live data hooks; until they are mounted here every
// context reads as unfiltered (the empty selection).
import type { ReactNode } from "react";

const NONE: readonly string[] = Object.freeze([]);

export function NamespaceFilterProvider({ children }: { children?: ReactNode }) {
  return <>{children}</>;
}

export function useNamespaceFilter(_contextId: string | null): [readonly string[], (names: string[]) => void] {
  return [NONE, () => {}];
}
