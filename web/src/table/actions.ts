// The actions a row offers, in menu order, with what each one checks and
// does. Free of React: the menus render what this builds.
import type { Gvk, ResourceRow } from "../live/types";
import type { ResourceAccess } from "./access";
import { missingRightText } from "./access";

// A change handed to the list tab, which previews it before anything runs.
export type RowCommand =
  | { kind: "delete"; gvk: Gvk; namespace: string | null; name: string }
  | { kind: "rolloutRestart"; gvk: Gvk; namespace: string | null; name: string; timestamp: string }
  | { kind: "cordon"; name: string; cordon: boolean };

export type RowActionId = "ask" | "edit" | "logs" | "shell" | "forward" | "scale" | "restart" | "cordon" | "delete";

export interface RowAction {
  id: RowActionId;
  label: string;
  // A separator line stands above this entry.
  separator: boolean;
  destructive: boolean;
  disabled: boolean;
  // The missing-right text of a disabled entry.
  tooltip: string | null;
  run(): void;
}

export interface RowHandlers {
  onEdit?: (row: ResourceRow) => void;
  onLogs?: (row: ResourceRow) => void;
  onShell?: (row: ResourceRow) => void;
  onForward?: (row: ResourceRow) => void;
  onScale?: (row: ResourceRow) => void;
  onCommand?: (command: RowCommand) => void;
  onAsk?: (prompt: string) => void;
}

export interface RowActionInput extends RowHandlers {
  row: ResourceRow;
  gvk: Gvk;
  // The access answer for the context, the kind and the row's namespace.
  access: ResourceAccess;
  // The kind's resource word ("pods", "ingresses").
  resource: string;
  assistantEnabled: boolean;
  t: (key: string, params?: Record<string, string | number>) => string;
  // The current time; the restart stamps it into the pod template.
  now?: () => Date;
}

const SCALABLE = new Set(["Deployment", "StatefulSet", "ReplicaSet"]);
const RESTARTABLE = new Set(["Deployment", "StatefulSet", "DaemonSet"]);

export function rowActions(input: RowActionInput): RowAction[] {
  const { row, gvk, access, resource, t } = input;
  const kind = gvk.kind;
  const out: RowAction[] = [];
  const add = (
    id: RowActionId,
    label: string,
    right: { field: keyof ResourceAccess; verb: string; resource: string } | null,
    run: () => void,
    look: { separator?: boolean; destructive?: boolean } = {},
  ) => {
    const denied = right !== null && access[right.field] === false;
    out.push({
      id,
      label,
      separator: look.separator ?? false,
      destructive: (look.destructive ?? false) && !denied,
      disabled: denied,
      tooltip: denied ? missingRightText(t, right.verb, right.resource, row.namespace) : null,
      run,
    });
  };

  const { onAsk } = input;
  if (input.assistantEnabled && onAsk) {
    const ort = row.namespace ? `${row.namespace}/${row.name}` : row.name;
    const red = row.status === "error" || row.status === "warning";
    const prompt = red
      ? t("actions.askRedPrompt", { kind, ort, reason: row.reason ? ` (${row.reason})` : "" })
      : t("actions.explainPrompt", { kind, ort });
    add("ask", t(red ? "actions.askRed" : "actions.explain"), null, () => onAsk(prompt));
  }
  add("edit", t("actions.edit"), { field: "get", verb: "get", resource }, () => input.onEdit?.(row), {
    separator: out.length > 0,
  });
  const { onLogs, onShell, onForward, onScale, onCommand } = input;
  if (onLogs) add("logs", t("actions.logs"), { field: "logs", verb: "get", resource: `${resource}/log` }, () => onLogs(row));
  if (onShell)
    add("shell", t("actions.shell"), { field: "exec", verb: "create", resource: `${resource}/exec` }, () => onShell(row));
  if (onForward && (kind === "Pod" || kind === "Service"))
    add(
      "forward",
      t("actions.forward"),
      { field: "portForward", verb: "create", resource: `${resource}/portforward` },
      () => onForward(row),
    );
  if (onScale && SCALABLE.has(kind))
    add("scale", t("actions.scale"), { field: "patch", verb: "patch", resource }, () => onScale(row));
  const target = { gvk: { group: gvk.group, version: gvk.version, kind: gvk.kind }, namespace: row.namespace, name: row.name };
  if (RESTARTABLE.has(kind))
    add("restart", t("actions.restart"), { field: "patch", verb: "patch", resource }, () =>
      onCommand?.({ kind: "rolloutRestart", ...target, timestamp: (input.now?.() ?? new Date()).toISOString() }),
    );
  if (kind === "Node") {
    const cordoned = row.columns.scheduling === "cordoned";
    add("cordon", t(cordoned ? "actions.uncordon" : "actions.cordon"), { field: "patch", verb: "patch", resource: "nodes" }, () =>
      onCommand?.({ kind: "cordon", name: row.name, cordon: !cordoned }),
    );
  }
  add(
    "delete",
    t("actions.delete"),
    { field: "delete", verb: "delete", resource },
    () => onCommand?.({ kind: "delete", ...target }),
    { separator: true, destructive: true },
  );
  return out;
}
