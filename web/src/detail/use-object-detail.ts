// The five answers about one selected object, asked at once whenever the
// selection changes. Answers of an earlier selection are dropped; nothing is
// polled and nothing retried: selecting the row again asks again.
import { useEffect, useState } from "react";
import { useLiveDeps } from "../live/deps";
import type { ResourceRow, Target } from "../live/types";
import { errorText } from "../lib/error-toast";
import { readSamples, type UsageSample } from "./logic";

export interface Ownership {
  controller?: { kind: string; name: string; apiVersion?: string };
  managedBy?: { tool: string; release?: string; namespace?: string; reverts?: boolean };
}

export interface ObjectDetail {
  yaml: string;
  json: unknown;
  ownership: Ownership | null;
}

export interface RelatedPod {
  name: string;
  namespace: string;
  status: string;
  reason: string | null;
  ready: string;
  restarts: number;
  node: string | null;
  createdAt: string | null;
}

export interface EventEntry {
  kind: string;
  reason: string;
  message: string;
  count: number;
  lastSeen: string | null;
  source: string | null;
}

export interface Change {
  at: number;
  field: string;
  from: string;
  to: string;
}

export interface DetailAnswers {
  // null while not loaded, and after a failure or a null answer.
  detail: ObjectDetail | null;
  detailError: string | null;
  // Kept from the previous selection until the new answer replaces them.
  samples: UsageSample[];
  metricsError: string | null;
  events: EventEntry[] | null;
  eventsError: string | null;
  // "none": the object has no pods of its own (no selector, a null answer,
  // or a failure); null while loading.
  related: RelatedPod[] | "none" | null;
  timeline: Change[] | null;
}

const list = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

function readDetail(v: unknown): ObjectDetail | null {
  if (typeof v !== "object" || v === null || Array.isArray(v)) return null;
  const d = v as Record<string, unknown>;
  const ownership = typeof d.ownership === "object" && d.ownership !== null ? (d.ownership as Ownership) : null;
  return { yaml: typeof d.yaml === "string" ? d.yaml : "", json: d.json ?? null, ownership };
}

const EMPTY: Omit<DetailAnswers, "samples"> = {
  detail: null,
  detailError: null,
  metricsError: null,
  events: null,
  eventsError: null,
  related: null,
  timeline: null,
};

export function useObjectDetail(target: Target, row: ResourceRow): DetailAnswers {
  const { commands } = useLiveDeps();
  const cluster = commands.cluster;
  const { context, gvk } = target;
  const { group, version, kind } = gvk;
  const { key, name, namespace } = row;
  // The selection the answers belong to: while the state still holds another
  // selection's answers (the render before the effect ran), they read as not
  // loaded.
  const selection = JSON.stringify([context, group, version, kind, key, name, namespace ?? null]);
  const [answers, setAnswers] = useState<DetailAnswers & { selection: string }>({ ...EMPTY, samples: [], selection });

  useEffect(() => {
    setAnswers((a) => ({ ...EMPTY, samples: a.samples, selection }));
    let current = true;
    const put = (patch: Partial<DetailAnswers>) => {
      if (current) setAnswers((a) => ({ ...a, ...patch, selection }));
    };
    const scope = target.scope;
    const t = { context, gvk: { group, version, kind }, scope };
    const ns = namespace ?? null;
    cluster.getObjectDetail(t, ns, name).then(
      (v) => put({ detail: readDetail(v) }),
      (e) => put({ detailError: errorText(e) }),
    );
    cluster.metricsSeries(context, ns, name).then(
      (v) => put({ samples: readSamples(v) }),
      (e) => put({ samples: [], metricsError: errorText(e) }),
    );
    cluster.getObjectEvents(context, ns, name, key).then(
      (v) => put({ events: list<EventEntry>(v) }),
      (e) => put({ events: [], eventsError: errorText(e) }),
    );
    cluster.getRelatedPods(t, ns, name).then(
      (v) => put({ related: Array.isArray(v) ? (v as RelatedPod[]) : "none" }),
      () => put({ related: "none" }),
    );
    cluster.getObjectTimeline(context, { group, version, kind }, key).then(
      (v) => put({ timeline: list<Change>(v) }),
      () => put({ timeline: [] }),
    );
    return () => {
      current = false;
    };
    // The scope is the list tab's and never changes under one pane; it is
    // read as it is at the selection.
  }, [cluster, context, group, version, kind, key, name, namespace, selection]);

  return answers.selection === selection ? answers : { ...EMPTY, samples: answers.samples };
}
