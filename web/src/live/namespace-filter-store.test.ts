import { describe, expect, it } from "vitest";
import {
  NAMESPACE_FILTERS_KEY,
  NamespaceFilterStore,
  namespace_filter_label,
  readNamespaceFilters,
  type KeyValueStorage,
} from "./namespace-filter-store";

function memoryStorage(initial?: string): KeyValueStorage & { value: () => string | null; writes: number } {
  let value: string | null = initial ?? null;
  let writes = 0;
  return {
    getItem: (k) => (k === NAMESPACE_FILTERS_KEY ? value : null),
    setItem: (k, v) => {
      if (k === NAMESPACE_FILTERS_KEY) value = v;
      writes++;
    },
    value: () => value,
    get writes() {
      return writes;
    },
  };
}

describe("reading the stored filters", () => {
  const throwing: KeyValueStorage = {
    getItem: () => {
      throw new Error("SecurityError");
    },
    setItem: () => {},
  };
  const cases: Array<[string, KeyValueStorage | null, Record<string, string[]>]> = [
    ["no storage", null, {}],
    ["no value", memoryStorage(), {}],
    ["a storage that throws", throwing, {}],
    ["broken JSON", memoryStorage("{\"c1\": [\"a\""), {}],
    ["an array", memoryStorage("[\"a\"]"), {}],
    ["a number", memoryStorage("3"), {}],
    ["null", memoryStorage("null"), {}],
    ["entries of the wrong shape are left out", memoryStorage('{"c1":"a","c2":["b",3,"c"],"c3":[]}'), { c2: ["b", "c"] }],
    ["a valid document", memoryStorage('{"c1":["a","b"]}'), { c1: ["a", "b"] }],
  ];
  it.each(cases)("%s", (_, storage, expected) => {
    expect(readNamespaceFilters(storage)).toEqual(expected);
  });
});

describe("NamespaceFilterStore", () => {
  it("writes the whole object at once, keeps no entry for an empty selection and tells every user", () => {
    const storage = memoryStorage('{"other":["x"]}');
    const store = new NamespaceFilterStore(storage);
    let told = 0;
    const stop = store.subscribe(() => told++);
    const before = store.filters;
    store.set("c1", ["b", "a"]);
    expect(JSON.parse(storage.value()!)).toEqual({ other: ["x"], c1: ["b", "a"] });
    expect(store.selection("c1")).toEqual(["b", "a"]);
    expect(store.filters).not.toBe(before);
    store.set("c1", []);
    expect(JSON.parse(storage.value()!)).toEqual({ other: ["x"] });
    expect(store.selection("c1")).toEqual([]);
    expect(told).toBe(2);
    stop();
    store.set("c2", ["z"]);
    expect(told).toBe(2);
    // A new store (a restart) reads what was written.
    expect(new NamespaceFilterStore(storage).selection("c2")).toEqual(["z"]);
  });

  it("an unreadable value starts empty and the first change replaces it", () => {
    const storage = memoryStorage("not json");
    const store = new NamespaceFilterStore(storage);
    expect(store.selection("c1")).toEqual([]);
    store.set("c1", ["a"]);
    expect(JSON.parse(storage.value()!)).toEqual({ c1: ["a"] });
  });

  it("a refused write keeps the choice for this run", () => {
    const store = new NamespaceFilterStore({
      getItem: () => null,
      setItem: () => {
        throw new Error("QuotaExceededError");
      },
    });
    store.set("c1", ["a"]);
    expect(store.selection("c1")).toEqual(["a"]);
  });

  it("a context id that is a name of Object's prototype is an ordinary key", () => {
    const store = new NamespaceFilterStore(memoryStorage());
    expect(store.selection("constructor")).toEqual([]);
    expect(store.selection(null)).toEqual([]);
  });
});

describe("namespace_filter_label", () => {
  const cases: Array<[string[], string]> = [
    [[], "Alle Namespaces"],
    [["kube-system"], "kube-system"],
    [["a", "b"], "2 Namespaces"],
    [["a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"], "11 Namespaces"],
  ];
  it.each(cases)("%j reads %s", (names, label) => {
    expect(namespace_filter_label(names)).toBe(label);
  });
});
