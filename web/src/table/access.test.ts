import { describe, expect, it } from "vitest";
import { translate } from "../i18n";
import { AccessCache, accessKey, missingRightText, PERMISSIVE_ACCESS, type AccessQuery } from "./access";

const POD = { group: "", version: "v1", kind: "Pod" };
const DEPLOY = { group: "apps", version: "v1", kind: "Deployment" };

function deferred() {
  let resolve!: (v: unknown) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<unknown>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const denyAll = { get: false, list: false, watch: false, create: false, update: false, patch: false, delete: false, exec: false, logs: false, portForward: false, complete: true };

describe("access cache", () => {
  it("keys by context, group/version/kind and namespace", () => {
    expect(accessKey("ctx", DEPLOY, "shop")).toBe("ctx\0apps/v1/Deployment\0shop");
    expect(accessKey("ctx", POD, null)).toBe("ctx\0/v1/Pod\0");
  });

  it("asks once per key while the question is pending and keeps the answer", async () => {
    const cache = new AccessCache();
    const asked: AccessQuery[] = [];
    const d = deferred();
    const ask = (q: AccessQuery) => {
      asked.push(q);
      return d.promise;
    };
    const first = cache.ask(ask, "ctx", POD, "shop");
    const second = cache.ask(ask, "ctx", POD, "shop");
    expect(cache.peek("ctx", POD, "shop")).toBeUndefined();
    expect(asked).toEqual([{ context: "ctx", gvk: POD, namespace: "shop" }]);
    d.resolve({ ...denyAll, get: true });
    expect(await first).toEqual({ ...denyAll, get: true });
    expect(await second).toBe(await first);
    expect(cache.peek("ctx", POD, "shop")).toEqual({ ...denyAll, get: true });
    await cache.ask(ask, "ctx", POD, "shop");
    expect(asked).toHaveLength(1);
    // Another namespace is another question.
    cache.ask(ask, "ctx", POD, null);
    expect(asked.map((q) => q.namespace)).toEqual(["shop", null]);
  });

  it.each<[string, () => Promise<unknown>]>([
    ["a rejected question", () => Promise.reject("forbidden by the server")],
    ["an answer that is no object", () => Promise.resolve("nonsense")],
    ["a question that throws", () => { throw new Error("no bridge"); }],
  ])("answers the permissive default after %s and asks again next time", async (_label, failing) => {
    const cache = new AccessCache();
    let calls = 0;
    const answer = await cache.ask(() => (calls++, failing()), "ctx", POD, "shop");
    expect(answer).toEqual(PERMISSIVE_ACCESS);
    expect(cache.peek("ctx", POD, "shop")).toBeUndefined();
    const later = await cache.ask(() => (calls++, Promise.resolve(denyAll)), "ctx", POD, "shop");
    expect(calls).toBe(2);
    expect(later).toEqual(denyAll);
  });

  it("leaves a verb the answer does not name allowed", async () => {
    const cache = new AccessCache();
    const answer = await cache.ask(() => Promise.resolve({ delete: false, complete: true }), "ctx", POD, null);
    expect(answer).toEqual({ ...PERMISSIVE_ACCESS, delete: false, complete: true });
  });
});

describe("missing-right text", () => {
  const t = (lang: "de" | "en") => (k: string, p?: Record<string, string | number>) => translate(lang, k, p);
  it.each<["de" | "en", string | null, string]>([
    ["de", "shop", "Dir fehlt das Recht „delete pods\" in shop."],
    ["de", null, "Dir fehlt das Recht „delete pods\" im Cluster."],
    ["en", "shop", "You lack the right to “delete pods” in shop."],
    ["en", null, "You lack the right to “delete pods” in this cluster."],
  ])("%s, namespace %s", (lang, ns, text) => {
    expect(missingRightText(t(lang), "delete", "pods", ns)).toBe(text);
  });
});
