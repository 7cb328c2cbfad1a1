// The rules of the alert watcher, the bell, the hotbar badge and the alerts
// tab that need no React: the open alerts after a batch, the toasts and
// system notifications of a batch, the badge's text and tone, recurrence
// keys and the diagnosis of an alert.
import type { AlertEvent } from "../app/types";

const same = (a: Pick<AlertEvent, "ruleId" | "object">, ruleId: string, object: string) =>
  a.ruleId === ruleId && a.object === object;

// The open alerts of a context after one batch, newest first: a resolved
// event removes its alert, a firing one removes it and goes to the front.
export function applyBatch(open: readonly AlertEvent[], batch: readonly AlertEvent[]): readonly AlertEvent[] {
  let next = open;
  for (const e of batch) {
    if (e.phase !== "firing" && e.phase !== "resolved") continue;
    const rest = next.filter((a) => !same(a, e.ruleId, e.object));
    next = e.phase === "firing" ? [e, ...rest] : rest.length === next.length ? next : rest;
  }
  return next;
}

export const withoutAlert = (open: readonly AlertEvent[], ruleId: string, object: string): readonly AlertEvent[] =>
  open.filter((a) => !same(a, ruleId, object));

// "object — reason", or the object alone.
export const objectLine = (e: Pick<AlertEvent, "object" | "reason">): string =>
  e.reason ? `${e.object} — ${e.reason}` : e.object;

export const isCritical = (e: Pick<AlertEvent, "severity">) => e.severity === "critical";

export const RESOLVED_TOAST_MS = 5_000;
export const CRITICAL_TOAST_MS = 30_000;
export const WARNING_TOAST_MS = 12_000;
// Above this many firings in one batch, one summary toast stands for all.
export const MANY_FIRINGS = 3;

export interface ToastPlan {
  style: "success" | "warning" | "error";
  title: string;
  description: string;
  durationMs: number;
}

type Translate = (key: string, params?: Record<string, string | number>) => string;

// The toasts of one batch: one per resolved event; the firings one each, or
// one summary with the first three when there are more than three.
export function batchToasts(batch: readonly AlertEvent[], t: Translate): ToastPlan[] {
  const out: ToastPlan[] = [];
  for (const e of batch)
    if (e.phase === "resolved")
      out.push({ style: "success", title: t("alerts.resolved", { rule: e.ruleName }), description: e.object, durationMs: RESOLVED_TOAST_MS });
  const firing = batch.filter((e) => e.phase === "firing");
  if (firing.length > MANY_FIRINGS) {
    const critical = firing.some(isCritical);
    out.push({
      style: critical ? "error" : "warning",
      title: t("alerts.manyNew", { count: firing.length }),
      description: firing
        .slice(0, 3)
        .map((e) => `${e.ruleName} · ${e.object}`)
        .join("\n"),
      durationMs: critical ? CRITICAL_TOAST_MS : WARNING_TOAST_MS,
    });
  } else {
    for (const e of firing)
      out.push({
        style: isCritical(e) ? "error" : "warning",
        title: e.ruleName,
        description: objectLine(e),
        durationMs: isCritical(e) ? CRITICAL_TOAST_MS : WARNING_TOAST_MS,
      });
  }
  return out;
}

// What the web view and the shell offer for system notifications.
export interface NotificationDeps {
  // The web view's permission: "granted", "denied" or "default".
  permission(): string;
  // The shell's answer to "plugin:notification|is_permission_granted".
  shellGranted(): Promise<unknown>;
  // Asks the user through the web view; resolves with the new permission.
  request(): Promise<string>;
  show(title: string, body: string): void;
}

// One system notification: a decided permission decides; an undecided one
// asks the shell, and without its grant the user is asked, every time until
// the answer is "granted". Resolves whether it was shown.
export async function notifySystem(deps: NotificationDeps, title: string, body: string): Promise<boolean> {
  const permission = deps.permission();
  if (permission === "denied") return false;
  let granted = permission === "granted";
  if (!granted) granted = (await deps.shellGranted()) === true;
  if (!granted) granted = (await deps.request()) === "granted";
  if (!granted) return false;
  deps.show(title, body);
  return true;
}

// The hotbar badge: the count, "9+" above nine.
export const badgeText = (count: number): string => (count > 9 ? "9+" : String(count));

// The badge's tooltip line: key and parameters.
export const openAlertsLabel = (count: number): { key: string; params?: { count: number } } =>
  count === 1 ? { key: "hotbar.openAlert" } : { key: "hotbar.openAlerts", params: { count } };

// The dot of an alert and the bell of a rule row by severity.
export const SEVERITY_TEXT: Record<string, string> = {
  critical: "text-status-error",
  warning: "text-status-warn",
  info: "text-muted-foreground",
};
export const SEVERITY_DOT: Record<string, string> = {
  critical: "bg-status-error",
  warning: "bg-status-warn",
  info: "bg-muted-foreground",
};

// The key of a recurrence entry: rule id, one blank, object.
export const recurrenceKey = (ruleId: string, object: string) => `${ruleId} ${object}`;

export interface Recurrence {
  count: number;
  first: number;
}

export function recurrenceMap(answer: unknown): Record<string, Recurrence> {
  if (typeof answer !== "object" || answer === null || Array.isArray(answer)) return {};
  return answer as Record<string, Recurrence>;
}

// The (rule id, object) pairs of the open alerts, each once.
export function openPairs(open: readonly AlertEvent[]): [string, string][] {
  const seen = new Set<string>();
  const out: [string, string][] = [];
  for (const a of open) {
    const key = recurrenceKey(a.ruleId, a.object);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push([a.ruleId, a.object]);
  }
  return out;
}

export interface DiagnosisRef {
  session: number;
  ruleId: string;
  object: string;
  firedAt: number;
}

export const diagnosisList = (answer: unknown): DiagnosisRef[] => (Array.isArray(answer) ? (answer as DiagnosisRef[]) : []);

// The list is newest first: the first match is the newest diagnosis.
export const diagnosisOf = (list: readonly DiagnosisRef[], ruleId: string, object: string): DiagnosisRef | undefined =>
  list.find((d) => d.ruleId === ruleId && d.object === object);

// What the last column of a match shows.
export function diagnosisCell(
  assistant: boolean,
  investigate: boolean,
  diagnosis: DiagnosisRef | undefined,
): { kind: "open"; session: number } | { kind: "running" } | { kind: "none" } {
  if (assistant && diagnosis) return { kind: "open", session: diagnosis.session };
  if (assistant && investigate) return { kind: "running" };
  return { kind: "none" };
}

// Local date and time of Unix seconds, for tooltips.
export const localDateTime = (seconds: number): string => new Date(seconds * 1000).toLocaleString();
