// The namespace filter of every context for the whole interface: one store,
// mounted once at the root, read and changed through useNamespaceFilter.
import { createContext, useCallback, useContext, useState, useSyncExternalStore, type ReactNode } from "react";
import { NamespaceFilterStore, type KeyValueStorage } from "./namespace-filter-store";

const StoreContext = createContext<NamespaceFilterStore | null>(null);

function pageStorage(): KeyValueStorage | null {
  try {
    return typeof window !== "undefined" ? window.localStorage : null;
  } catch {
    return null;
  }
}

export function NamespaceFilterProvider({ children, storage }: { children?: ReactNode; storage?: KeyValueStorage | null }) {
  const [store] = useState(() => new NamespaceFilterStore(storage === undefined ? pageStorage() : storage));
  return <StoreContext.Provider value={store}>{children}</StoreContext.Provider>;
}

const NONE: readonly string[] = Object.freeze([]);
const noStore = () => () => {};

// [selection, setter] of one context; without a context (or outside the
// provider) the selection is empty and the setter does nothing.
export function useNamespaceFilter(
  context: string | null | undefined,
): [readonly string[], (names: readonly string[]) => void] {
  const store = useContext(StoreContext);
  const selection = useSyncExternalStore(
    store ? store.subscribe : noStore,
    () => (store ? store.selection(context) : NONE),
    () => (store ? store.selection(context) : NONE),
  );
  const set = useCallback(
    (names: readonly string[]) => {
      if (store && context) store.set(context, names);
    },
    [store, context],
  );
  return [selection, set];
}
