// Alert rules as the interface edits them: the JSON shape the back end reads
// and answers, the five templates, and the rules of the editor's fields
// (what an empty or unreadable entry stores). Free of React.
import type { Gvk } from "../app/types";

export type Severity = "info" | "warning" | "critical";
export type RowStatus = "ok" | "warning" | "error" | "unknown";

export type Predicate =
  | { kind: "statusIs"; status: RowStatus }
  | { kind: "reasonContains"; text: string }
  | { kind: "columnAbove"; column: string; value: number };

export interface LogCondition {
  contains: string[];
  windowSeconds: number;
  minHits: number;
}

export type Source =
  | { source: "metrics"; target: "pod" | "node"; namespace: string | null; namePrefix: string; measure: "cpu" | "memory"; above: number }
  | { source: "logs"; namespace: string; podPrefix: string; condition: LogCondition }
  | { source: "resources"; gvk: Gvk; namespace: string | null; predicate: Predicate };

export interface AlertRule {
  id: string;
  name: string;
  enabled: boolean;
  severity: Severity;
  source: Source;
  forSeconds: number;
  cooldownSeconds: number;
  investigate: boolean;
}

export const MIB = 1_048_576;
export const GIB = 1024 * MIB;

// "r" and the time in milliseconds in base 36: two rules made in the same
// millisecond share an id, and the second save replaces the first.
export const newRuleId = (nowMs: number): string => "r" + Math.floor(nowMs).toString(36);

const POD: Gvk = { group: "", version: "v1", kind: "Pod" };

export interface RuleTemplate {
  // The button's text; also the rule's name unless `nameKey` says otherwise.
  key: string;
  nameKey?: string;
  make(name: string, id: string): AlertRule;
}

const rule = (id: string, name: string, severity: Severity, source: Source, forSeconds: number, cooldownSeconds: number): AlertRule => ({
  id,
  name,
  enabled: true,
  severity,
  source,
  forSeconds,
  cooldownSeconds,
  investigate: false,
});

export const RULE_TEMPLATES: readonly RuleTemplate[] = [
  {
    key: "alerts.tpl.podError",
    make: (name, id) =>
      rule(id, name, "warning", { source: "resources", gvk: { ...POD }, namespace: null, predicate: { kind: "statusIs", status: "error" } }, 120, 900),
  },
  {
    key: "alerts.tpl.crashLoop",
    make: (name, id) =>
      rule(
        id,
        name,
        "critical",
        { source: "resources", gvk: { ...POD }, namespace: null, predicate: { kind: "reasonContains", text: "CrashLoopBackOff" } },
        60,
        900,
      ),
  },
  {
    key: "alerts.tpl.logError",
    make: (name, id) =>
      rule(
        id,
        name,
        "warning",
        { source: "logs", namespace: "default", podPrefix: "", condition: { contains: ["error", "panic"], windowSeconds: 60, minHits: 5 } },
        0,
        900,
      ),
  },
  {
    key: "alerts.tpl.memory",
    nameKey: "alerts.tpl.memoryName",
    make: (name, id) =>
      rule(id, name, "warning", { source: "metrics", target: "pod", namespace: null, namePrefix: "", measure: "memory", above: GIB }, 300, 3600),
  },
  {
    key: "alerts.tpl.restarts",
    nameKey: "alerts.tpl.restartsName",
    make: (name, id) =>
      rule(
        id,
        name,
        "warning",
        { source: "resources", gvk: { ...POD }, namespace: null, predicate: { kind: "columnAbove", column: "restarts", value: 5 } },
        0,
        3600,
      ),
  },
];

// The rule a template button makes, named in the current language.
export function fromTemplate(template: RuleTemplate, t: (key: string) => string, nowMs: number): AlertRule {
  return template.make(t(template.nameKey ?? template.key), newRuleId(nowMs));
}

// --- Field rules of the editor.

// A whole number of zero or more, else the field's fallback (the back end
// refuses fractions and negative numbers for these fields).
export function wholeOr(text: string, fallback: number): number {
  const s = text.trim();
  if (!/^\d+$/.test(s)) return fallback;
  const n = Number(s);
  return Number.isSafeInteger(n) ? n : fallback;
}

// Any finite number, else 0 (the threshold of a column).
export function numberOr0(text: string): number {
  const s = text.trim();
  if (s === "") return 0;
  const n = Number(s);
  return Number.isFinite(n) ? n : 0;
}

// The words field: split at every comma, trimmed, empty pieces dropped.
export const splitWords = (text: string): string[] =>
  text
    .split(",")
    .map((w) => w.trim())
    .filter((w) => w.length > 0);
export const joinWords = (words: string[]): string => words.join(", ");

// A usage threshold as the field shows it: MiB for memory, millicores for
// CPU, rounded to a whole number.
export function thresholdShown(measure: "cpu" | "memory", above: number): string {
  return String(Math.round(measure === "memory" ? above / MIB : above));
}
export function thresholdStored(measure: "cpu" | "memory", text: string): number {
  const n = numberOr0(text);
  return measure === "memory" ? n * MIB : n;
}

// What switching the predicate's kind resets it to.
export function predicateOf(kind: Predicate["kind"]): Predicate {
  switch (kind) {
    case "statusIs":
      return { kind, status: "error" };
    case "reasonContains":
      return { kind, text: "" };
    case "columnAbove":
      return { kind, column: "restarts", value: 5 };
  }
}

// The namespace of a usage rule's field: empty stores null.
export const namespaceOrNull = (text: string): string | null => (text.trim() === "" ? null : text);

// A list answer of the rule commands; anything else counts as no rules.
export const ruleList = (answer: unknown): AlertRule[] => (Array.isArray(answer) ? (answer as AlertRule[]) : []);

// stalled_alert_rules answers [rule id, reason] pairs.
export function stalledMap(answer: unknown): Map<string, string> {
  const out = new Map<string, string>();
  if (!Array.isArray(answer)) return out;
  for (const pair of answer)
    if (Array.isArray(pair) && typeof pair[0] === "string" && typeof pair[1] === "string" && !out.has(pair[0]))
      out.set(pair[0], pair[1]);
  return out;
}
