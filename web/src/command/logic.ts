// The rules of the preview, batch and scale dialogs, free of React: what a
// Command looks like on the wire, when a preview may run, and what the scale
// field accepts.
import type { Gvk, ResourceRow } from "../live/types";
import type { RowCommand } from "../table/actions";

export type Risk = "readOnly" | "mutating" | "destructive";

export interface DiffLine {
  kind: "added" | "removed" | "context";
  text: string;
}

// A prepared change as preview_command answers it.
export interface Preview {
  id: number;
  description: string;
  risk: Risk;
  diff: DiffLine[];
  unchanged: boolean;
  creates: boolean;
  typedConfirmation: boolean;
  confirmationWord: string | null;
}

export type ScaleCommand = { kind: "scale"; gvk: Gvk; namespace: string | null; name: string; replicas: number };

// Every change the dialogs hand to the back end. The variants without a
// builder here (apply, rolloutUndo) come from the editor and the rollback.
export type Command =
  | RowCommand
  | ScaleCommand
  | { kind: "apply"; gvk: Gvk; namespace: string | null; name: string; manifest: string }
  | {
      kind: "rolloutUndo";
      gvk: Gvk;
      namespace: string | null;
      name: string;
      revision: number;
      template: unknown;
      annotations: unknown;
    };

// One change of a batch, as the assistant proposes it.
export interface ProposedCommand {
  id: string;
  command: Command;
  summary: string;
}

export type BatchResult = { kind: "applied"; detail: string } | { kind: "failed"; error: string } | { kind: "rejected" };

// The word a preview asks for: its confirmationWord (empty when that is
// missing) when it demands typing, else none.
export function confirmationWord(preview: Preview): string | null {
  return preview.typedConfirmation ? (preview.confirmationWord ?? "") : null;
}

// The single dialog runs a preview that is shown, not running, not a no-op,
// and whose word, if any, is typed exactly.
export function canExecute(preview: Preview | null, busy: boolean, typed: string): boolean {
  if (preview === null || busy || preview.unchanged) return false;
  const word = confirmationWord(preview);
  return word === null || typed === word;
}

export interface BatchEntry {
  item: ProposedCommand;
  preview: Preview | null;
  error: string | null;
  typed: string;
}

// The confirmation a batch entry sends: the trimmed text when a word is
// demanded, else none.
export function batchConfirmation(entry: BatchEntry): string | null {
  if (entry.preview === null || confirmationWord(entry.preview) === null) return null;
  return entry.typed.trim();
}

// The batch runs when nothing is running, one entry at least has a preview,
// and every demanded word matches after trimming. Unchanged previews count.
export function canExecuteAll(entries: readonly BatchEntry[] | null, busy: boolean): boolean {
  if (entries === null || busy) return false;
  if (!entries.some((e) => e.preview !== null)) return false;
  return entries.every((e) => {
    const word = e.preview === null ? null : confirmationWord(e.preview);
    return word === null || e.typed.trim() === word;
  });
}

export const MAX_REPLICAS = 1000;

// The count the scale field holds, or null when the text is not one: not
// empty, and the standard number conversion (blanks around ignored) gives an
// integer from 0 to 1000.
export function replicaCount(text: string): number | null {
  if (text.trim() === "") return null;
  const n = Number(text);
  return Number.isInteger(n) && n >= 0 && n <= MAX_REPLICAS ? n : null;
}

// The desired count of a workload row: the number after "/" in its ready
// column, else 1.
export function currentReplicas(row: Pick<ResourceRow, "columns">): number {
  const ready = row.columns.ready;
  const slash = ready === undefined ? -1 : ready.indexOf("/");
  if (slash < 0) return 1;
  const n = Number.parseInt(ready!.slice(slash + 1), 10);
  return Number.isNaN(n) ? 1 : n;
}

// What the table hands the scale dialog.
export interface ScaleTarget {
  context: string;
  gvk: Gvk;
  namespace: string | null;
  name: string;
  current: number;
}

export function scaleCommand(target: ScaleTarget, replicas: number): ScaleCommand {
  return { kind: "scale", gvk: target.gvk, namespace: target.namespace, name: target.name, replicas };
}

// The toast after a batch closed: done when something ran and nothing
// failed, partly when something failed, none otherwise.
export function batchToast(
  results: Record<string, BatchResult>,
): { tone: "success"; key: "command.batchDone"; count: number } | { tone: "warning"; key: "command.batchPartly"; count: number } | null {
  const all = Object.values(results);
  const failed = all.filter((r) => r.kind === "failed").length;
  const applied = all.filter((r) => r.kind === "applied").length;
  if (failed > 0) return { tone: "warning", key: "command.batchPartly", count: failed };
  if (applied > 0) return { tone: "success", key: "command.batchDone", count: applied };
  return null;
}
