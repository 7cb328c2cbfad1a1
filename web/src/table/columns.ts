// Which columns a resource table shows for a kind, and the CSS grid that lays
// out its heading and rows. Free of React.

export type Builtin = "status" | "name" | "namespace" | "age" | "cpu" | "memory" | "actions" | "reason";

export interface ColumnDef {
  // The id in a row's `columns` map, or the key of a built-in column.
  key: string;
  // Dictionary key of the heading; empty when the column has none.
  label: string;
  // Minimum width in rem.
  min: number;
  // Share of the free width, for columns that grow.
  grow?: number;
  align?: "right";
  // Sorted and aligned as numbers.
  numeric?: boolean;
  // The cell renderer of a built-in column.
  builtin?: Builtin;
}

export const STATUS_COLUMN: ColumnDef = { key: "status", label: "", min: 1.75, builtin: "status" };
export const NAME_COLUMN: ColumnDef = { key: "name", label: "common.name", min: 9, grow: 3, builtin: "name" };
export const NAMESPACE_COLUMN: ColumnDef = { key: "namespace", label: "common.namespace", min: 6, grow: 1, builtin: "namespace" };
export const AGE_COLUMN: ColumnDef = { key: "age", label: "table.age", min: 4, align: "right", builtin: "age" };
export const CPU_COLUMN: ColumnDef = { key: "cpu", label: "col.cpu", min: 4.5, align: "right", numeric: true, builtin: "cpu" };
export const MEMORY_COLUMN: ColumnDef = {
  key: "memory",
  label: "common.memory",
  min: 5.5,
  align: "right",
  numeric: true,
  builtin: "memory",
};
export const ACTIONS_COLUMN: ColumnDef = { key: "__actions", label: "", min: 1.75, builtin: "actions" };
export const REASON_COLUMN: ColumnDef = { key: "__reason", label: "common.reason", min: 6, grow: 2, builtin: "reason" };

// A kind column: its heading is "col." and its id.
const col = (key: string, min: number, extra: Partial<ColumnDef> = {}): ColumnDef => ({
  key,
  label: `col.${key}`,
  min,
  ...extra,
});
const R = { align: "right" } as const;
const RN = { align: "right", numeric: true } as const;

const READY = [col("ready", 4.5)];

const KIND_COLUMNS: Record<string, readonly ColumnDef[]> = {
  Pod: [col("ready", 4.5), col("restarts", 5, RN), col("oom", 3.5, RN), col("qos", 5.5), col("node", 6, { grow: 1 })],
  Deployment: READY,
  StatefulSet: READY,
  DaemonSet: READY,
  ReplicaSet: READY,
  Service: [col("type", 7), col("clusterIp", 9), col("external", 6, { grow: 1 }), col("ports", 6, { grow: 1 })],
  Ingress: [col("class", 7), col("hosts", 10, { grow: 2 }), col("address", 8, { grow: 1 })],
  Node: [
    col("roles", 9),
    col("cpuRequested", 5.5, R),
    col("podsUsed", 5, R),
    col("scheduling", 7),
    col("version", 7),
    col("os", 8, { grow: 1 }),
  ],
  ConfigMap: [col("keys", 6, RN)],
  ServiceAccount: [],
  Role: [col("rules", 5, RN)],
  ClusterRole: [col("rules", 5, RN)],
  RoleBinding: [col("role", 10, { grow: 1 }), col("subjects", 10, { grow: 1 })],
  ClusterRoleBinding: [col("role", 10, { grow: 1 }), col("subjects", 10, { grow: 1 })],
  Secret: [col("type", 10, { grow: 1 }), col("keys", 6, RN)],
  PersistentVolumeClaim: [col("capacity", 6, R), col("storageClass", 8), col("accessModes", 8, { grow: 1 })],
  Job: [col("completions", 5), col("failed", 5, RN)],
  CronJob: [col("schedule", 9), col("suspend", 6), col("active", 5, RN)],
};

// The columns of a kind the rows carry; a kind the table does not know shows
// its ready column.
export function kindColumns(kind: string): readonly ColumnDef[] {
  return Object.prototype.hasOwnProperty.call(KIND_COLUMNS, kind) ? KIND_COLUMNS[kind] : READY;
}

export interface ColumnChoice {
  kind: string;
  showNamespace: boolean;
  // A metrics map is present.
  metrics: boolean;
  // The tab supplies the handlers the row actions need.
  actions: boolean;
}

// The column order: status, name, namespace, the kind's columns, cpu and
// memory (Pods and Nodes with metrics), age, reason, actions.
export function tableColumns(choice: ColumnChoice): ColumnDef[] {
  const out: ColumnDef[] = [STATUS_COLUMN, NAME_COLUMN];
  if (choice.showNamespace) out.push(NAMESPACE_COLUMN);
  out.push(...kindColumns(choice.kind));
  if (choice.metrics && (choice.kind === "Pod" || choice.kind === "Node")) out.push(CPU_COLUMN, MEMORY_COLUMN);
  out.push(AGE_COLUMN, REASON_COLUMN);
  if (choice.actions) out.push(ACTIONS_COLUMN);
  return out;
}

export interface TableLayout {
  columns: ColumnDef[];
  // The grid-template-columns value shared by the heading and every row.
  template: string;
  // The width in rem below which the pane scrolls sideways.
  minWidthRem: number;
}

const GAP_REM = 0.5;
const PAD_REM = 0.75;

export function gridTemplate(columns: readonly ColumnDef[]): string {
  return columns.map((c) => (c.grow ? `minmax(${c.min}rem, ${c.grow}fr)` : `${c.min}rem`)).join(" ");
}

export function minWidthRem(columns: readonly ColumnDef[]): number {
  const sum = columns.reduce((s, c) => s + c.min, 0);
  return sum + GAP_REM * Math.max(0, columns.length - 1) + 2 * PAD_REM;
}

// Every table of the same kind and column set shares one layout object, made
// the first time it is asked for.
const layouts = new Map<string, TableLayout>();

export function tableLayout(choice: ColumnChoice): TableLayout {
  const id = `${choice.kind}\0${choice.showNamespace ? 1 : 0}${choice.metrics ? 1 : 0}${choice.actions ? 1 : 0}`;
  let layout = layouts.get(id);
  if (!layout) {
    const columns = tableColumns(choice);
    layout = { columns, template: gridTemplate(columns), minWidthRem: minWidthRem(columns) };
    layouts.set(id, layout);
  }
  return layout;
}
