// The overview tab of one cluster: the summed node usage as two charts, a
// tile per workload kind with its count and its unhealthy rows, and the
// nodes with the troubled ones first.
import { useEffect, useMemo, useState } from "react";
import { useT } from "../i18n";
import { cn } from "../lib/utils";
import { useLiveDeps } from "../live/deps";
import { poll } from "../live/metrics";
import { useSubscription } from "../live/use-subscription";
import { ALL_NAMESPACES, type Gvk, type Target } from "../live/types";
import { Sparkline } from "../detail/Sparkline";
import { formatCpu, formatMemory } from "../table/format";
import { mergeNodeAllocation } from "../workspace/node-allocation";
import { useNodeAllocation } from "../workspace/use-node-allocation";
import type { OpenTab } from "../workspace/open-tab";
import {
  CLUSTER_METRICS_INTERVAL_MS,
  NAMESPACE_GVK,
  NODE_COLUMNS,
  NODE_GVK,
  TILE_KINDS,
  disturbedCount,
  nodeCell,
  nodeTable,
  readClusterMetrics,
  tileName,
  usageSeries,
  type ClusterSample,
} from "./logic";

export interface ClusterOverviewProps {
  context: string;
  // Whether the tab is the one shown: only then are rows and figures taken in.
  active: boolean;
  openTab: OpenTab;
}

const targetOf = (context: string, gvk: Gvk): Target => ({ context, gvk, scope: ALL_NAMESPACES });

// The summed node usage while active: at once and every interval; a failed
// or unreadable answer keeps the last list.
function useClusterMetrics(context: string, active: boolean): ClusterSample[] {
  const { commands } = useLiveDeps();
  const [kept, setKept] = useState<{ context: string; samples: ClusterSample[] } | null>(null);
  useEffect(() => {
    if (!active) return;
    return poll(
      () => commands.cluster.clusterMetrics(context),
      (answer) => {
        const samples = readClusterMetrics(answer);
        if (samples) setKept({ context, samples });
      },
      CLUSTER_METRICS_INTERVAL_MS,
    );
  }, [context, active, commands]);
  return kept && kept.context === context ? kept.samples : [];
}

export function ClusterOverview({ context, active, openTab }: ClusterOverviewProps) {
  const { t } = useT();
  const nodeTarget = useMemo(() => targetOf(context, NODE_GVK), [context]);
  const nsTarget = useMemo(() => targetOf(context, NAMESPACE_GVK), [context]);
  const tileTargets = useMemo(() => TILE_KINDS.map((gvk) => targetOf(context, gvk)), [context]);
  const nodes = useSubscription(nodeTarget, { active });
  const namespaces = useSubscription(nsTarget, { active });
  const tiles = [
    useSubscription(tileTargets[0], { active }),
    useSubscription(tileTargets[1], { active }),
    useSubscription(tileTargets[2], { active }),
    useSubscription(tileTargets[3], { active }),
  ];
  const allocation = useNodeAllocation(context, active);
  const nodeRows = useMemo(() => mergeNodeAllocation(nodes.rows, allocation), [nodes.rows, allocation]);
  const table = useMemo(() => nodeTable(nodeRows), [nodeRows]);
  const series = usageSeries(useClusterMetrics(context, active));
  const openList = (gvk: Gvk) => openTab({ kind: "resourceList", context, gvk, scope: ALL_NAMESPACES }, false);

  return (
    <div data-slot="tab-view" data-kind="clusterOverview" className="flex h-full flex-col gap-5 overflow-auto p-4">
      <section data-slot="overview-usage">
        {series === null ? (
          <p data-slot="overview-no-metrics" className="text-sm text-muted-foreground">
            {t("overview.noMetrics")}
          </p>
        ) : (
          <div className="grid grid-cols-2 gap-4">
            <UsageChart
              slot="overview-cpu"
              title="CPU"
              latest={formatCpu(series.latest.cpuMillis)}
              times={series.times}
              values={series.cpu}
              format={formatCpu}
            />
            <UsageChart
              slot="overview-memory"
              title={t("common.memory")}
              latest={formatMemory(series.latest.memoryBytes)}
              times={series.times}
              values={series.memory}
              format={formatMemory}
              color="var(--color-status-ok)"
            />
          </div>
        )}
      </section>
      <section data-slot="overview-tiles" className="grid grid-cols-2 gap-3 lg:grid-cols-4">
        {TILE_KINDS.map((gvk, i) => {
          const rows = tiles[i].rows;
          const bad = disturbedCount(rows);
          return (
            <button
              key={gvk.kind}
              type="button"
              data-slot="overview-tile"
              data-kind={gvk.kind}
              onClick={() => openList(gvk)}
              className="flex flex-col items-start gap-1 rounded-md border border-border p-3 text-left hover:bg-accent"
            >
              <span className="text-xs text-muted-foreground">{tileName(gvk.kind)}</span>
              <span data-slot="tile-count" className="text-2xl font-semibold tabular-nums">
                {rows.length}
              </span>
              {bad > 0 && (
                <span data-slot="tile-disturbed" className="text-xs text-status-error">
                  {t("overview.disturbed", { count: bad })}
                </span>
              )}
            </button>
          );
        })}
      </section>
      <section data-slot="overview-nodes" className="flex flex-col gap-2">
        <div className="flex items-baseline gap-3">
          <h3 className="text-sm font-medium">{t("overview.nodes")}</h3>
          <span data-slot="overview-node-count" className="text-xs text-muted-foreground">
            {t("overview.nodeCount", { nodes: nodes.rows.length, namespaces: namespaces.rows.length })}
          </span>
        </div>
        {table.shown.length === 0 ? (
          <p data-slot="overview-no-nodes" className="text-sm text-muted-foreground">
            {t("overview.noNodes")}
          </p>
        ) : (
          <table data-slot="overview-node-table" className="w-full text-xs">
            <thead>
              <tr className="text-left text-muted-foreground">
                {NODE_COLUMNS.map((c) => (
                  <th key={c.id} className="py-1 pr-3 font-normal">
                    {t(c.header)}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {table.shown.map((row) => (
                <tr key={row.key} data-slot="overview-node" data-row-name={row.name} data-status={row.status} className="border-t border-border">
                  {NODE_COLUMNS.map((c) => {
                    const text = nodeCell(row, c.id);
                    return (
                      <td
                        key={c.id}
                        data-col={c.id}
                        className={cn(
                          "py-1 pr-3 tabular-nums",
                          c.id === "name" && (row.status === "error" ? "text-status-error" : row.status === "warning" && "text-status-warn"),
                          c.id === "scheduling" && text === "cordoned" && "text-status-warn",
                        )}
                      >
                        {text}
                      </td>
                    );
                  })}
                </tr>
              ))}
            </tbody>
          </table>
        )}
        {table.more > 0 && (
          <button
            type="button"
            data-slot="overview-more-nodes"
            className="self-start text-xs text-primary hover:underline"
            onClick={() => openList(NODE_GVK)}
          >
            {t("overview.moreNodes", { count: table.more })}
          </button>
        )}
      </section>
    </div>
  );
}

function UsageChart({
  slot,
  title,
  latest,
  times,
  values,
  format,
  color,
}: {
  slot: string;
  title: string;
  latest: string;
  times: number[];
  values: number[];
  format: (v: number) => string;
  color?: string;
}) {
  return (
    <div data-slot={slot} className="flex min-w-0 flex-col gap-1 rounded-md border border-border p-3">
      <div className="flex items-baseline justify-between gap-2 text-xs">
        <span className="font-medium">{title}</span>
        <span data-slot="usage-latest" className="tabular-nums text-muted-foreground">
          {latest}
        </span>
      </div>
      <Sparkline times={times} values={values} format={format} color={color} height={72} label={title} />
    </div>
  );
}
