import { describe, expect, it } from "vitest";
import {
  AnswerCache,
  cachedFields,
  fieldOptions,
  key_path_at,
  keyPosition,
  sniffGvk,
  syncDraft,
  valueOptions,
  valuePosition,
  type DraftStore,
} from "./logic";

const DEPLOYMENT = [
  "apiVersion: apps/v1",
  "kind: Deployment",
  "metadata:",
  "  name: web",
  "spec:",
  "  template:",
  "    spec:",
  "      containers:",
  "        - name: app",
  "          ",
].join("\n");

// The cursor at the end of the text, or before the "|" it holds.
const at = (text: string) => {
  const i = text.indexOf("|");
  return i < 0 ? ([text, text.length] as const) : ([text.slice(0, i) + text.slice(i + 1), i] as const);
};

describe("key_path_at", () => {
  it.each([
    ["inside the first container", DEPLOYMENT, ["spec", "template", "spec", "containers"], 10],
    ["below spec", "kind: Deployment\nspec:\n  ", ["spec"], 2],
    ["a key after '- ' opens its item's mapping", "spec:\n  ports:\n    - port: 80\n      protocol: TCP\n      |", ["spec", "ports"], 6],
    ["comments and blank lines are skipped", "spec:\n  selector:\n\n# a comment at column 0\n    matchLabels:\n      |", ["spec", "selector", "matchLabels"], 6],
    ["level 0 stops the walk", "metadata:\n  name: a\nspec:\n  |", ["spec"], 2],
    ["a root line has no path", "metadata:\n  name: a\n|", [], 0],
    ["a deeper line above does not count", "spec:\n  template:\n    metadata:\n      labels: {}\n  |", ["spec"], 2],
    ["the cursor inside a line counts the text before it", "spec:\n  replicas: 1|\nkind: X", ["spec"], 2],
  ])("%s", (_name, source, path, indent) => {
    const [text, offset] = at(source);
    expect(key_path_at(text, offset)).toEqual({ path, indent });
  });
});

describe("sniffGvk", () => {
  it.each([
    ["apps/v1 Deployment", "apiVersion: apps/v1\nkind: Deployment\n", { group: "apps", version: "v1", kind: "Deployment" }],
    ["v1 is the core group", "kind: ConfigMap\napiVersion: v1\n", { group: "", version: "v1", kind: "ConfigMap" }],
    ["leading blanks allowed, value up to a blank", "  apiVersion: networking.k8s.io/v1 # x\n  kind: Ingress x\n", { group: "networking.k8s.io", version: "v1", kind: "Ingress" }],
    ["the first lines win", "apiVersion: v1\nkind: List\nitems:\n- apiVersion: apps/v1\n  kind: Deployment\n", { group: "", version: "v1", kind: "List" }],
    ["no kind line", "apiVersion: v1\nmetadata: {}\n", null],
    ["no apiVersion line", "kind: Pod\n", null],
    ["a kind after '- ' is not the object's", "apiVersion: v1\nsubjects:\n- kind: User\n", null],
  ])("%s", (_name, text, gvk) => {
    expect(sniffGvk(text)).toEqual(gvk);
  });
});

describe("valuePosition and keyPosition", () => {
  it.each([
    ["kind: Dep", { key: "kind", word: "Dep" }],
    ["  namespace: de", { key: "namespace", word: "de" }],
    ["- apiVersion: ap", { key: "apiVersion", word: "ap" }],
    ["kind: ", { key: "kind", word: "" }],
    ["kind:  Dep", null],
    ["kind: Dep loy", null],
    ["kind:Dep", null],
    ["1kind: Dep", null],
    ["  app.kubernetes.io/name: w", { key: "app.kubernetes.io/name", word: "w" }],
  ])("value position of %j", (before, expected) => {
    expect(valuePosition(before)).toEqual(expected);
  });

  it.each([
    ["    repl", { indent: 4, word: "repl" }],
    ["", { indent: 0, word: "" }],
    ["  ", { indent: 2, word: "" }],
    ["    - na", null],
    ["  name: x", null],
  ])("key position of %j", (before, expected) => {
    expect(keyPosition(before)).toEqual(expected);
  });
});

describe("completion options", () => {
  const resources = [
    { group: "apps", version: "v1", kind: "Deployment" },
    { group: "", version: "v1", kind: "ConfigMap" },
    { group: "extensions.example", version: "v1beta1", kind: "Deployment" },
  ];

  it("kinds name their group, none for the core group", () => {
    expect(valueOptions("kind", "", resources, [])).toEqual([
      { label: "Deployment", detail: "apps" },
      { label: "ConfigMap" },
      { label: "Deployment", detail: "extensions.example" },
    ]);
  });

  it("apiVersions follow the text's kind, and name the kind only without one", () => {
    expect(valueOptions("apiVersion", "apiVersion: a\nkind: Deployment\n", resources, [])).toEqual([
      { label: "apps/v1" },
      { label: "extensions.example/v1beta1" },
    ]);
    expect(valueOptions("apiVersion", "apiVersion: v\n", resources, []).map((o) => [o.label, o.detail])).toEqual([
      ["apps/v1", "Deployment"],
      ["v1", "ConfigMap"],
      ["extensions.example/v1beta1", "Deployment"],
    ]);
  });

  it("namespaces, and nothing for other keys", () => {
    expect(valueOptions("namespace", "", resources, ["a", "b"])).toEqual([{ label: "a" }, { label: "b" }]);
    expect(valueOptions("name", "", resources, ["a"])).toEqual([]);
  });

  it("fields: kind as detail, the required mark, doc as info, required boosted", () => {
    expect(
      fieldOptions([
        { name: "replicas", kind: "integer", required: false, doc: "Number of pods." },
        { name: "selector", kind: "object", required: true, doc: null },
      ]),
    ).toEqual([
      { label: "replicas", detail: "integer", info: "Number of pods.", boost: 0, apply: "replicas: " },
      { label: "selector", detail: "object · Pflicht", boost: 1, apply: "selector: " },
    ]);
  });
});

describe("AnswerCache", () => {
  it("shares a pending answer and keeps a finished one", async () => {
    const cache = new AnswerCache<string[]>(() => []);
    let calls = 0;
    let release!: (v: unknown) => void;
    const ask = (_c: string, _g: unknown, path: string[]) => {
      calls += 1;
      return new Promise((r) => (release = r)).then(() => [{ name: path.join("."), kind: "object", required: false, doc: null }]);
    };
    const gvk = { group: "apps", version: "v1", kind: "Deployment" };
    const first = cachedFields(ask, "ctx", gvk, ["spec"], cache as never);
    const second = cachedFields(ask, "ctx", gvk, ["spec"], cache as never);
    expect(calls).toBe(1);
    release(null);
    expect(await first).toEqual(await second);
    expect((await cachedFields(ask, "ctx", gvk, ["spec"], cache as never))[0].name).toBe("spec");
    expect(calls).toBe(1);
    const other = cachedFields(ask, "other", gvk, ["spec"], cache as never);
    expect(calls).toBe(2);
    release(null);
    expect((await other)[0].name).toBe("spec");
  });

  it("a failure answers empty and is asked again", async () => {
    const cache = new AnswerCache<number[]>(() => []);
    let calls = 0;
    const failing = () => {
      calls += 1;
      return calls === 1 ? Promise.reject(new Error("session down")) : Promise.resolve([7]);
    };
    expect(await cache.get("k", failing)).toEqual([]);
    expect(await cache.get("k", failing)).toEqual([7]);
    expect(await cache.get("k", failing)).toEqual([7]);
    expect(calls).toBe(2);
  });

  it("a question that throws at once is a failure too", async () => {
    const cache = new AnswerCache<number[]>(() => []);
    expect(
      await cache.get("k", () => {
        throw new Error("no bridge");
      }),
    ).toEqual([]);
    expect(await cache.get("k", () => Promise.resolve([1]))).toEqual([1]);
  });
});

describe("syncDraft", () => {
  const memory = (): DraftStore & { map: Map<string, string> } => {
    const map = new Map<string, string>();
    return { map, getItem: (k) => map.get(k) ?? null, setItem: (k, v) => void map.set(k, v), removeItem: (k) => void map.delete(k) };
  };

  it.each([
    ["differing text is kept", "b", "a", false, "b"],
    ["equal text removes the draft", "a", "a", false, null],
    ["a secret is never kept", "b", "a", true, null],
  ])("%s", (_name, text, base, secret, stored) => {
    const store = memory();
    store.setItem("orvu.draft.k", "old");
    syncDraft("orvu.draft.k", text, base, secret, store);
    expect(store.getItem("orvu.draft.k")).toBe(stored);
  });

  it("a refusing storage costs only the draft", () => {
    const refusing: DraftStore = {
      getItem: () => null,
      setItem: () => {
        throw new Error("QuotaExceededError");
      },
      removeItem: () => undefined,
    };
    expect(() => syncDraft("orvu.draft.k", "b", "a", false, refusing)).not.toThrow();
  });
});
