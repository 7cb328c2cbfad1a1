// A list tab: the live table of one kind in one scope and, while a row is
// selected, the detail pane beside it in a split whose sizes the panel
// library keeps under one id for every list tab.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { WorkspaceTab } from "../app/types";
import { useSubscription } from "../live/use-subscription";
import { useTabVisible } from "../live/use-tab-visible";
import { useNamespaceFilter } from "../live/namespace-filter";
import { useNamespaceNames } from "../live/use-namespace-names";
import { useMetricsSnapshot } from "../live/use-metrics-snapshot";
import { NamespaceFilterPicker } from "../live/namespace-filter-picker";
import type { ResourceRow, Target } from "../live/types";
import { isNamespaced, kindKey } from "../catalog/catalog";
import { ResizableHandle, ResizablePanel, ResizablePanelGroup } from "../components/ui/resizable";
import { ResourceTable, type MetricsMap } from "../table/ResourceTable";
import { filterRows, listIsNamespaced, matchSelect } from "./model";
import { mergeNodeAllocation } from "./node-allocation";
import { useNodeAllocation } from "./use-node-allocation";
import { new_object_template, newObjectNamespace } from "./new-object-template";
import { DETAIL_SPLIT_ID, detailLimits } from "./detail-split";
import type { TabViewProps } from "./views";
import { useOpenForward } from "../forward/ForwardDialog";
import type { RowCommand } from "../table/actions";
import { CommandPreviewDialog, type PreviewSource } from "../command/CommandPreviewDialog";
import { DetailPane } from "../detail/DetailPane";
import { useLiveDeps } from "../live/deps";
import type { Preview } from "../command/logic";
import { ScaleDialog } from "../command/ScaleDialog";
import { currentReplicas, type Command, type ScaleTarget } from "../command/logic";

type ListTab = Extract<WorkspaceTab, { kind: "resourceList" }>;

// The usage map as the table reads it; anything but an object (null while
// the back end has no figures) means no usage columns.
function usageMap(value: unknown): MetricsMap | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as MetricsMap) : null;
}

export function ListView({ tab, panel, openTab, onAsk }: TabViewProps & { tab: ListTab }) {
  const visible = useTabVisible(panel);
  const { context, gvk } = tab;
  const target = useMemo<Target>(() => ({ context, gvk, scope: tab.scope }), [context, gvk, tab.scope]);
  const { rows: liveRows, status, error, lease } = useSubscription(target, { active: visible });

  const isNodes = gvk.group === "" && gvk.kind === "Node";
  const allocation = useNodeAllocation(context, visible && isNodes);
  const rows = useMemo(() => (isNodes ? mergeNodeAllocation(liveRows, allocation) : liveRows), [isNodes, liveRows, allocation]);

  const [filter, setFilter] = useNamespaceFilter(context);
  const namespaced = listIsNamespaced(isNamespaced(kindKey(gvk)), rows);
  const shown = useMemo(() => filterRows(rows, namespaced, filter), [rows, namespaced, filter]);
  const names = useNamespaceNames(context, liveRows);
  const metrics = usageMap(useMetricsSnapshot(context, visible));

  const [selected, setSelected] = useState<string | null>(null);

  // A descriptor's selection is applied once per distinct selection, as soon
  // as its row is there.
  const selectKey = tab.select ? `${tab.select.namespace ?? ""}/${tab.select.name}` : null;
  const applied = useRef<string | null>(null);
  useEffect(() => {
    if (!tab.select || selectKey === applied.current) return;
    const row = matchSelect(rows, tab.select);
    if (!row) return;
    applied.current = selectKey;
    setSelected(row.key);
  }, [rows, tab.select, selectKey]);

  const selectedRow = useMemo(
    () => (selected === null ? null : (rows.find((r) => r.key === selected) ?? null)),
    [rows, selected],
  );
  // A selected row that is gone once the list is ready clears the selection.
  useEffect(() => {
    if (selected !== null && status.state === "ready" && selectedRow === null) setSelected(null);
  }, [selected, selectedRow, status.state]);
  const isPods = gvk.group === "" && gvk.kind === "Pod";

  const onSelect = useCallback((row: ResourceRow) => setSelected((s) => (s === row.key ? null : row.key)), []);
  const onEdit = useCallback(
    (row: ResourceRow) => openTab({ kind: "editor", context, gvk, namespace: row.namespace, name: row.name }, true),
    [openTab, context, gvk],
  );
  const podTab = useCallback(
    (kind: "logs" | "shell") => (row: ResourceRow) =>
      openTab({ kind, context, namespace: row.namespace ?? "", pod: row.name, container: null }, true),
    [openTab, context],
  );
  const onLogs = useMemo(() => (isPods ? podTab("logs") : undefined), [isPods, podTab]);
  const onShell = useMemo(() => (isPods ? podTab("shell") : undefined), [isPods, podTab]);
  const openForward = useOpenForward();
  const forwards = gvk.group === "" && (gvk.kind === "Pod" || gvk.kind === "Service");
  const onForward = useMemo(
    () =>
      forwards && openForward
        ? (row: ResourceRow) => openForward({ context, namespace: row.namespace ?? "", kind: gvk.kind, name: row.name })
        : undefined,
    [forwards, openForward, context, gvk.kind],
  );
  // A row's change, or the scale dialog's, waits in the preview dialog; the
  // dialogs' close callbacks clear both.
  const [command, setCommand] = useState<Command | null>(null);
  const [scaleTarget, setScaleTarget] = useState<ScaleTarget | null>(null);
  const onCommand = useCallback((c: RowCommand) => setCommand(c), []);
  const onScale = useCallback(
    (row: ResourceRow) =>
      setScaleTarget({ context, gvk, namespace: row.namespace, name: row.name, current: currentReplicas(row) }),
    [context, gvk],
  );
  // A rollback from the detail's history: the preview comes from the
  // back end's rollback, and is confirmed in the same dialog.
  const { commands } = useLiveDeps();
  const [rollback, setRollback] = useState<PreviewSource | null>(null);
  const closeChange = useCallback(() => {
    setCommand(null);
    setScaleTarget(null);
    setRollback(null);
  }, []);
  const onClose = useCallback(() => setSelected(null), []);
  const onCreate = useCallback(() => {
    const namespace = newObjectNamespace(namespaced ? filter : [], names);
    openTab({ kind: "newObject", context, label: gvk.kind, template: new_object_template(gvk, namespace) }, true);
  }, [openTab, context, gvk, namespaced, filter, names]);

  const namespaceFilter = namespaced ? <NamespaceFilterPicker available={names} selected={filter} onChange={setFilter} /> : null;

  const table = (
    <ResourceTable
      key={kindKey(gvk)}
      rows={shown}
      kind={gvk.kind}
      status={status}
      lease={lease}
      error={error}
      showNamespace={namespaced}
      selectedKey={selected}
      metrics={metrics}
      namespaceFilter={namespaceFilter}
      namespace={namespaced ? (filter[0] ?? null) : null}
      gvk={gvk}
      context={context}
      onSelect={onSelect}
      onEdit={onEdit}
      onLogs={onLogs}
      onShell={onShell}
      onForward={onForward}
      onScale={onScale}
      onCommand={onCommand}
      onCreate={onCreate}
      onAsk={onAsk}
    />
  );

  return (
    <div data-slot="tab-view" data-kind="resourceList" data-status={status.state} className="flex h-full min-h-0 flex-col text-sm">
      <DetailSplit
        table={table}
        detail={
          selectedRow && (
            <DetailPane
              target={target}
              row={selectedRow}
              visible={visible}
              onClose={onClose}
              onOpenEditor={() => onEdit(selectedRow)}
              onOpenLogs={
                isPods
                  ? (container) =>
                      openTab({ kind: "logs", context, namespace: selectedRow.namespace ?? "", pod: selectedRow.name, container }, true)
                  : undefined
              }
              onOpenShell={onShell && (() => onShell(selectedRow))}
              onRollback={
                selectedRow.namespace
                  ? (revision) => {
                      const ns = selectedRow.namespace!;
                      const name = selectedRow.name;
                      setRollback(() => () => commands.cluster.previewRollback(context, ns, name, revision) as Promise<Preview>);
                    }
                  : undefined
              }
            />
          )
        }
      />
      <ScaleDialog target={scaleTarget} onCommand={setCommand} onClose={() => setScaleTarget(null)} />
      <CommandPreviewDialog context={context} command={command} source={rollback} onClose={closeChange} />
    </div>
  );
}

// The table pane and, when there is a detail, the handle and the detail pane.
// The limits are pixels, so they follow the measured width; the split is
// drawn once the tab was laid out, and stays while the tab is hidden (a
// hidden tab measures 0 and keeps its last width).
function DetailSplit({ table, detail }: { table: ReactNode; detail: ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const el = box.current!;
    const measure = () => {
      if (el.clientWidth > 0) setWidth(el.clientWidth);
    };
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const limits = detailLimits(width);
  return (
    <div ref={box} className="min-h-0 w-full flex-1">
      {width > 0 && (
        // No fixed group id: every list tab has its own group on the page, and
        // they share only the saved layout.
        <ResizablePanelGroup autoSaveId={DETAIL_SPLIT_ID} direction="horizontal">
          <ResizablePanel id="table" order={1} minSize={limits.tableMin} className="min-w-0">
            {table}
          </ResizablePanel>
          {detail && (
            <>
              <ResizableHandle withHandle />
              <ResizablePanel
                id="detail"
                order={2}
                defaultSize={limits.detailDefault}
                minSize={limits.detailMin}
                maxSize={limits.detailMax}
                className="min-w-0"
              >
                {detail}
              </ResizablePanel>
            </>
          )}
        </ResizablePanelGroup>
      )}
    </div>
  );
}
