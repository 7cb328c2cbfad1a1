// The rules of the YAML editor and the new-object form, free of React and of
// CodeMirror: where the cursor stands in the manifest's key tree, which kind a
// text describes, what a completion at the cursor asks for, the answers kept
// for completion, and the drafts in local storage.
import type { Gvk } from "../live/types";

// A mapping key as manifests write them ("metadata", "app.kubernetes.io/name").
const KEY = "[A-Za-z_][A-Za-z0-9_.\\-/]*";
const KEY_LINE = new RegExp(`^([ \\t]*)(-[ \\t]+)?(${KEY})[ \\t]*:`);
const VALUE_AT_CURSOR = new RegExp(`^[ \\t]*(?:-[ \\t]+)?(${KEY})[ \\t]*:\\s(\\S*)$`);
const KEY_AT_CURSOR = /^([ \t]*)([A-Za-z0-9_.-]*)$/;

const indentOf = (line: string) => line.length - line.trimStart().length;

export interface KeyPath {
  // The mapping keys from the root down to the cursor's mapping.
  path: string[];
  // The cursor line's indentation.
  indent: number;
}

// The chain of keys whose mappings hold the cursor: walking up from the
// cursor line, every key line that stands further left than the level reached
// so far opens the next mapping out; column 0 is the root.
export function key_path_at(text: string, offset: number): KeyPath {
  const lines = text.slice(0, Math.max(0, offset)).split("\n");
  const indent = indentOf(lines[lines.length - 1]);
  const path: string[] = [];
  let level = indent;
  for (let i = lines.length - 2; i >= 0 && level > 0; i--) {
    const line = lines[i];
    const trimmed = line.trim();
    if (trimmed === "" || trimmed.startsWith("#")) continue;
    const m = KEY_LINE.exec(line);
    const column = m ? m[1].length + (m[2]?.length ?? 0) : indentOf(line);
    if (column >= level) continue;
    if (m) path.unshift(m[3]);
    level = column;
  }
  return { path, indent };
}

// apiVersion's text split into group and version: "apps/v1" is the apps
// group, "v1" the core group.
export function splitApiVersion(apiVersion: string): { group: string; version: string } {
  const parts = apiVersion.split("/");
  return parts.length > 1 ? { group: parts[0], version: parts[1] } : { group: "", version: apiVersion };
}

const firstValue = (text: string, key: string): string | null => {
  const m = new RegExp(`^[ \\t]*${key}:[ \\t]*([^\\s]+)`, "m").exec(text);
  return m ? m[1] : null;
};

// The first "kind:" value of a text, or null.
export const firstKind = (text: string) => firstValue(text, "kind");

// The Gvk a text names through its first "apiVersion:" and "kind:" lines;
// null unless both are there.
export function sniffGvk(text: string): Gvk | null {
  const apiVersion = firstValue(text, "apiVersion");
  const kind = firstValue(text, "kind");
  if (apiVersion === null || kind === null) return null;
  return { ...splitApiVersion(apiVersion), kind };
}

// A value being typed after "key: ": the key and the word typed so far.
export interface ValuePosition {
  key: string;
  word: string;
}

// `before` is the cursor line up to the cursor.
export function valuePosition(before: string): ValuePosition | null {
  const m = VALUE_AT_CURSOR.exec(before);
  return m ? { key: m[1], word: m[2] } : null;
}

// A key being typed at the start of a line (never after "- "): the
// indentation and the part typed so far.
export function keyPosition(before: string): { indent: number; word: string } | null {
  const m = KEY_AT_CURSOR.exec(before);
  return m ? { indent: m[1].length, word: m[2] } : null;
}

// One property as schema_fields answers it.
export interface SchemaField {
  name: string;
  kind: string;
  required: boolean;
  doc: string | null;
}

// One item of an api_resources answer, as far as completion reads it.
export interface ApiResourceItem {
  group: string;
  version: string;
  kind: string;
}

export interface Option {
  label: string;
  detail?: string;
  info?: string;
  boost?: number;
  apply?: string;
}

// Fixed German word in both languages: the mark of a field the schema
// requires.
export const REQUIRED_MARK = " · Pflicht";

export function fieldOptions(fields: readonly SchemaField[]): Option[] {
  return fields.map((f) => ({
    label: f.name,
    detail: f.required ? f.kind + REQUIRED_MARK : f.kind,
    ...(f.doc ? { info: f.doc } : {}),
    boost: f.required ? 1 : 0,
    apply: `${f.name}: `,
  }));
}

const apiVersionText = (r: { group: string; version: string }) => (r.group ? `${r.group}/${r.version}` : r.version);

// The values offered after "kind: ", "apiVersion: " and "namespace: ";
// nothing for any other key. `text` is the whole manifest (apiVersion is
// narrowed to the kind it names).
export function valueOptions(
  key: string,
  text: string,
  resources: readonly ApiResourceItem[],
  namespaces: readonly string[],
): Option[] {
  switch (key) {
    case "kind":
      return resources.map((r) => ({ label: r.kind, ...(r.group ? { detail: r.group } : {}) }));
    case "apiVersion": {
      const kind = firstKind(text);
      const matching = kind === null ? resources : resources.filter((r) => r.kind === kind);
      return matching.map((r) => ({ label: apiVersionText(r), ...(kind === null ? { detail: r.kind } : {}) }));
    }
    case "namespace":
      return namespaces.map((n) => ({ label: n }));
    default:
      return [];
  }
}

// Answers kept for the page's lifetime under a key. Callers asking for a key
// whose answer is still on its way share that one question; a failed question
// leaves no entry (the next caller asks again) and answers the empty value.
export class AnswerCache<T> {
  private entries = new Map<string, Promise<T>>();

  constructor(private readonly empty: () => T) {}

  get(key: string, ask: () => Promise<T>): Promise<T> {
    const known = this.entries.get(key);
    if (known) return known;
    let call: Promise<T>;
    try {
      call = ask();
    } catch (err) {
      call = Promise.reject(err);
    }
    const pending: Promise<T> = call.then(
      (v) => v,
      () => {
        if (this.entries.get(key) === pending) this.entries.delete(key);
        return this.empty();
      },
    );
    this.entries.set(key, pending);
    return pending;
  }
}

export const schemaKey = (context: string, gvk: Gvk, path: readonly string[]) =>
  `${context}|${gvk.group}/${gvk.version}/${gvk.kind}|${path.join(".")}`;

// The two caches of the page.
export const schemaCache = new AnswerCache<SchemaField[]>(() => []);
export const resourceCache = new AnswerCache<ApiResourceItem[]>(() => []);

const asArray = <T>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

export function cachedFields(
  ask: (context: string, gvk: Gvk, path: string[]) => Promise<unknown>,
  context: string,
  gvk: Gvk,
  path: string[],
  cache: AnswerCache<SchemaField[]> = schemaCache,
): Promise<SchemaField[]> {
  const g = { group: gvk.group, version: gvk.version, kind: gvk.kind };
  return cache.get(schemaKey(context, g, path), () => ask(context, g, path).then(asArray<SchemaField>));
}

export function cachedResources(
  ask: (context: string) => Promise<unknown>,
  context: string,
  cache: AnswerCache<ApiResourceItem[]> = resourceCache,
): Promise<ApiResourceItem[]> {
  return cache.get(context, () => ask(context).then(asArray<ApiResourceItem>));
}

// Drafts. An editor's draft is keyed by the object, the form's by context.
export const draftKey = (context: string, kind: string, namespace: string | null, name: string) =>
  `orvu.draft.${context}.${kind}.${namespace ?? "-"}.${name}`;
export const newDraftKey = (context: string) => `orvu.new.${context}`;

// A Secret's text holds its data in the clear: it is never written to local
// storage, and a stored one is removed.
export const isSecret = (gvk: Gvk | null | undefined) => gvk?.group === "" && gvk.kind === "Secret";

export interface DraftStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

function pageStore(): DraftStore | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// A storage that refuses (full, switched off) costs only the draft.
export function readDraft(key: string, store: DraftStore | null = pageStore()): string | null {
  try {
    return store?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeDraft(key: string, text: string, store: DraftStore | null = pageStore()): void {
  try {
    store?.setItem(key, text);
  } catch (err) {
    console.warn("draft not stored", err);
  }
}

export function removeDraft(key: string, store: DraftStore | null = pageStore()): void {
  try {
    store?.removeItem(key);
  } catch {
    // nothing stored, nothing to remove
  }
}

// After a change of the text: keep the draft while it differs from the
// base, drop it when equal; a secret text is never kept.
export function syncDraft(key: string, text: string, base: string, secret: boolean, store?: DraftStore | null): void {
  if (secret || text === base) removeDraft(key, store === undefined ? pageStore() : store);
  else writeDraft(key, text, store === undefined ? pageStore() : store);
}
