// What the user may do with a kind, asked once per context, kind and
// namespace for the life of the page, and the text that names a missing
// right. Free of React (the hook lives in use-resource-access.ts).
import type { Gvk } from "../live/types";

export interface ResourceAccess {
  get: boolean;
  list: boolean;
  watch: boolean;
  create: boolean;
  update: boolean;
  patch: boolean;
  delete: boolean;
  exec: boolean;
  logs: boolean;
  portForward: boolean;
  // The answer covers every verb: a false verb is a real denial.
  complete: boolean;
}

const VERBS = ["get", "list", "watch", "create", "update", "patch", "delete", "exec", "logs", "portForward"] as const;

// Used while no answer is known and after a failed question: nothing is
// greyed out on a guess.
export const PERMISSIVE_ACCESS: ResourceAccess = Object.freeze({
  get: true,
  list: true,
  watch: true,
  create: true,
  update: true,
  patch: true,
  delete: true,
  exec: true,
  logs: true,
  portForward: true,
  complete: false,
});

export interface AccessQuery {
  context: string;
  gvk: Gvk;
  namespace: string | null;
}

export function accessKey(context: string, gvk: Gvk, namespace: string | null | undefined): string {
  return `${context}\0${gvk.group}/${gvk.version}/${gvk.kind}\0${namespace ?? ""}`;
}

// Reads an answer; a verb the answer does not name stays allowed. Anything
// that is not an object is no answer.
export function readAccess(answer: unknown): ResourceAccess | null {
  if (typeof answer !== "object" || answer === null || Array.isArray(answer)) return null;
  const a = answer as Record<string, unknown>;
  const out = { complete: a.complete === true } as ResourceAccess;
  for (const v of VERBS) out[v] = a[v] !== false;
  return out;
}

type Ask = (query: AccessQuery) => Promise<unknown>;

// One map for the page from key to the answer or the pending question. It is
// never cleared: rights granted or revoked while the page runs show after a
// restart. A failed question is forgotten, so the next view asks again.
export class AccessCache {
  private entries = new Map<string, ResourceAccess | Promise<ResourceAccess>>();

  // The known answer, or undefined while none is known.
  peek(context: string, gvk: Gvk, namespace: string | null | undefined): ResourceAccess | undefined {
    const e = this.entries.get(accessKey(context, gvk, namespace));
    return e instanceof Promise ? undefined : e;
  }

  // The answer for the key: the cached one, the pending question, or a new
  // question. Never rejects: a failure answers the permissive default.
  ask(ask: Ask, context: string, gvk: Gvk, namespace: string | null | undefined): Promise<ResourceAccess> {
    const key = accessKey(context, gvk, namespace);
    const known = this.entries.get(key);
    if (known) return known instanceof Promise ? known : Promise.resolve(known);
    let pending: Promise<ResourceAccess>;
    const forget = () => {
      if (this.entries.get(key) === pending) this.entries.delete(key);
      return PERMISSIVE_ACCESS;
    };
    let call: Promise<unknown>;
    try {
      call = ask({ context, gvk: { group: gvk.group, version: gvk.version, kind: gvk.kind }, namespace: namespace ?? null });
    } catch (err) {
      call = Promise.reject(err);
    }
    pending = call.then((answer) => {
      const access = readAccess(answer);
      if (!access) return forget();
      if (this.entries.get(key) === pending) this.entries.set(key, access);
      return access;
    }, forget);
    this.entries.set(key, pending);
    return pending;
  }
}

// The cache of this page.
export const pageAccessCache = new AccessCache();

// "You lack the right to “verb resource” in ns" / "… in this cluster".
export function missingRightText(
  t: (key: string, params?: Record<string, string | number>) => string,
  verb: string,
  resource: string,
  namespace: string | null | undefined,
): string {
  const ort = namespace ? t("actions.inNamespace", { namespace }) : t("actions.inCluster");
  return t("actions.missingRight", { verb, resource, ort });
}
