// The table a list tab hosts, with the inputs it takes from the tab.
import type { ReactNode } from "react";
import type { Gvk, ResourceRow, SubStatus } from "../live/types";

export type MetricsMap = Record<string, { cpuMillis: number; memoryBytes: number }>;

export interface ResourceTableProps {
  rows: ResourceRow[];
  kind: string;
  status: SubStatus;
  error?: string | null;
  showNamespace?: boolean;
  selectedKey?: string | null;
  metrics?: MetricsMap | null;
  namespaceFilter?: ReactNode;
  namespace?: string | null;
  gvk?: Gvk;
  context?: string;
  onSelect?: (row: ResourceRow) => void;
  onEdit?: (row: ResourceRow) => void;
  onLogs?: (row: ResourceRow) => void;
  onShell?: (row: ResourceRow) => void;
  onForward?: (row: ResourceRow) => void;
  onScale?: (row: ResourceRow) => void;
  onCreate?: () => void;
  onCommand?: (command: unknown) => void;
  onAsk?: (prompt: string) => void;
}

export function ResourceTable({ rows, status, error, showNamespace, selectedKey, namespaceFilter, onSelect }: ResourceTableProps) {
  return (
    <div className="flex h-full min-h-0 flex-col overflow-auto">
      <div className="flex items-center gap-2 border-b border-border p-2">{namespaceFilter}</div>
      {error && (
        <div role="alert" className="border-b border-border p-2 text-destructive">
          {error}
        </div>
      )}
      {"message" in status && (
        <div role="status" className="border-b border-border p-2 text-muted-foreground">
          {status.message}
        </div>
      )}
      <ul className="min-h-0 flex-1">
        {rows.map((r) => (
          <li key={r.key}>
            <button
              type="button"
              data-row={r.key}
              data-row-name={r.name}
              aria-pressed={r.key === selectedKey}
              className="flex w-full gap-4 px-3 py-1 text-left hover:bg-accent aria-pressed:bg-accent"
              onClick={() => onSelect?.(r)}
            >
              <span className="truncate">{r.name}</span>
              {showNamespace && <span className="text-muted-foreground">{r.namespace}</span>}
              {Object.entries(r.columns).map(([k, v]) => (
                <span key={k} data-column={k} className="text-muted-foreground">
                  {v}
                </span>
              ))}
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}
