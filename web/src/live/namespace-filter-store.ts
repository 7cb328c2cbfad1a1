// The selected namespaces of every context, kept in the web view's local
// storage so that they survive restarts. Free of React: the provider
// (namespace-filter.tsx) holds one store for the page.

export const NAMESPACE_FILTERS_KEY = "orvu.namespaceFilters";

export type NamespaceFilters = Readonly<Record<string, readonly string[]>>;

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

const EMPTY: NamespaceFilters = Object.freeze({});
const NONE: readonly string[] = Object.freeze([]);

// Whatever is stored, only context ids mapping to arrays of texts are kept;
// anything unreadable (no storage, no value, broken JSON, another shape) counts
// as no filters at all.
export function readNamespaceFilters(storage: KeyValueStorage | null): NamespaceFilters {
  let text: string | null;
  try {
    text = storage ? storage.getItem(NAMESPACE_FILTERS_KEY) : null;
  } catch {
    return EMPTY;
  }
  if (text === null) return EMPTY;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return EMPTY;
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return EMPTY;
  const out: Record<string, readonly string[]> = {};
  for (const [context, names] of Object.entries(parsed)) {
    if (!Array.isArray(names)) continue;
    const kept = names.filter((n): n is string => typeof n === "string");
    if (kept.length > 0) out[context] = kept;
  }
  return out;
}

export class NamespaceFilterStore {
  #storage: KeyValueStorage | null;
  #filters: NamespaceFilters;
  #listeners = new Set<() => void>();

  constructor(storage: KeyValueStorage | null) {
    this.#storage = storage;
    this.#filters = readNamespaceFilters(storage);
  }

  // A new object after every change, so subscribers can compare by identity.
  get filters(): NamespaceFilters {
    return this.#filters;
  }

  selection(context: string | null | undefined): readonly string[] {
    if (!context) return NONE;
    return Object.prototype.hasOwnProperty.call(this.#filters, context) ? this.#filters[context] : NONE;
  }

  set(context: string, names: readonly string[]): void {
    const next: Record<string, readonly string[]> = { ...this.#filters };
    if (names.length === 0) delete next[context];
    else next[context] = [...names];
    this.#filters = next;
    try {
      this.#storage?.setItem(NAMESPACE_FILTERS_KEY, JSON.stringify(next));
    } catch {
      // A full or refused storage keeps the choice for this run only.
    }
    for (const l of [...this.#listeners]) l();
  }

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => {
      this.#listeners.delete(listener);
    };
  };
}

// The picker's label: every namespace, the one chosen, or how many. The first
// text is the same in both languages.
export function namespace_filter_label(selected: readonly string[]): string {
  if (selected.length === 0) return "Alle Namespaces";
  if (selected.length === 1) return selected[0];
  return `${selected.length} Namespaces`;
}
