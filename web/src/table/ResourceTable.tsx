// The live table of one kind in one scope: filter, sortable columns, the
// connection indicator, the table menu (new object, CSV export) and the row
// actions, over a virtualised body that renders only the rows in view.
import { memo, useCallback, useMemo, useRef, useState, type ReactNode } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { EllipsisIcon, EllipsisVerticalIcon } from "lucide-react";
import { toast } from "sonner";
import { useT } from "../i18n";
import { cn } from "../lib/utils";
import { errorText } from "../lib/error-toast";
import { useAssistantEnabled } from "../app/providers";
import type { Gvk, LeaseState, ResourceRow, SubStatus } from "../live/types";
import { INDICATOR, indicatorState } from "./indicator";
import { Input } from "../components/ui/input";
import { Button } from "../components/ui/button";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "../components/ui/dropdown-menu";
import {
  ContextMenu,
  ContextMenuContent,
  ContextMenuItem,
  ContextMenuSeparator,
  ContextMenuTrigger,
} from "../components/ui/context-menu";
import { tableLayout, type ColumnDef, type TableLayout } from "./columns";
import { ageText, metricKey, usageCell, type MetricSample, type MetricsMap } from "./format";
import { INITIAL_SORT, RowIndex, type SortContext, type SortState } from "./order";
import { csvFileName, csvText } from "./csv";
import { missingRightText } from "./access";
import { useResourceAccess } from "./use-resource-access";
import { rowActions, type RowCommand, type RowHandlers } from "./actions";
import { resourceWordOf } from "./resource-word";
import { useSecondClock } from "./clock";
import { useTableDeps } from "./deps";

export type { RowCommand } from "./actions";
export type { MetricSample, MetricsMap } from "./format";

export interface ResourceTableProps {
  rows: readonly ResourceRow[];
  // The kind name ("Pod").
  kind: string;
  status: SubStatus;
  // Where the subscription's lease stands; a table without it reads as held.
  lease?: LeaseState;
  // A failure of the subscription, shown in a band under the toolbar.
  error?: string | null;
  showNamespace?: boolean;
  selectedKey?: string | null;
  // Usage samples by metric key, or none when the context has no metrics.
  metrics?: MetricsMap | null;
  // The namespace filter control the tab renders into the toolbar.
  namespaceFilter?: ReactNode;
  // The first selected namespace, for the new-object right.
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
  onCommand?: (command: RowCommand) => void;
  onAsk?: (prompt: string) => void;
}

const ROW_PX = 28;
const OVERSCAN = 12;

const DOT: Record<string, string> = {
  ok: "bg-status-ok",
  warning: "bg-status-warn",
  error: "bg-status-error",
  unknown: "bg-status-idle",
};

const ROW_BUTTON =
  "inline-flex size-5 items-center justify-center rounded-sm text-fg-muted outline-none hover:bg-accent hover:text-fg focus-visible:ring-2 focus-visible:ring-ring/50";

const TONE = { muted: "text-fg-muted", warning: "text-status-warn", error: "text-status-error" } as const;

// What the rows need of the table without re-rendering when a handler's
// identity changes: the handlers are read at the moment of use.
interface RowEnv {
  kind: string;
  gvk: Gvk | null;
  context: string | null;
  withActions: boolean;
  handlers: () => RowHandlers & { onSelect?: (row: ResourceRow) => void };
  // Opens the row's drop-down at its button.
  openActions: (row: ResourceRow, button: HTMLElement) => void;
}

export function ResourceTable(props: ResourceTableProps) {
  const { rows, kind, status, error = null, showNamespace = true, selectedKey = null, metrics = null } = props;
  const { t } = useT();
  const deps = useTableDeps();
  const gvk = props.gvk ?? null;
  const context = props.context ?? null;
  const withActions = Boolean(props.onCommand && props.onEdit && gvk);
  const layout = tableLayout({ kind, showNamespace, metrics: metrics != null, actions: withActions });

  // Filter and sort belong to one kind: a table handed another kind starts over.
  const [state, setState] = useState({ kind, filter: "", sort: INITIAL_SORT as SortState });
  const current = state.kind === kind ? state : { kind, filter: "", sort: INITIAL_SORT };
  if (current !== state) setState(current);
  const { filter, sort } = current;

  const index = useRef<RowIndex | null>(null);
  if (!index.current) index.current = new RowIndex();
  const sortCtx = useMemo<SortContext>(() => ({ kind, metrics, columns: layout.columns }), [kind, metrics, layout]);
  const shown = useMemo(() => index.current!.update(rows, filter, sort, sortCtx), [rows, filter, sort, sortCtx]);

  const handlersRef = useRef(props);
  handlersRef.current = props;
  // One context menu and one drop-down serve every row: the row they are
  // open for, and where the drop-down's button is.
  const [menuRow, setMenuRow] = useState<ResourceRow | null>(null);
  const [dropdown, setDropdown] = useState<{ row: ResourceRow; rect: DOMRect } | null>(null);
  const env = useMemo<RowEnv>(
    () => ({
      kind,
      gvk,
      context,
      withActions,
      handlers: () => handlersRef.current,
      openActions: (row, button) => setDropdown({ row, rect: button.getBoundingClientRect() }),
    }),
    // The gvk is compared by its parts: the tab may hand a new object each render.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [kind, gvk?.group, gvk?.version, gvk?.kind, context, withActions],
  );

  const scrollRef = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: shown.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW_PX,
    overscan: OVERSCAN,
    paddingStart: ROW_PX,
    // Every row has the same height, so the virtualiser keys its positions by
    // index and never remeasures 50,000 rows after a batch; the rendered rows
    // are kept in slots below.
  });
  // The rendered rows are keyed by their slot, the position modulo a number
  // above the rows in view: a new filter or sort fills the same elements
  // with other rows instead of replacing every one, and scrolling by a row
  // moves one slot from one end to the other. The number grows with a
  // taller body and never shrinks.
  const slots = useRef(64);
  const items = virtualizer.getVirtualItems();
  while (slots.current < items.length) slots.current *= 2;
  const slotCount = slots.current;

  // A new sort or filter starts at the top. The body is scrolled before the
  // change renders, while its layout is still clean, and not at all when it
  // is at the top already: setting the position after the render would force
  // a second layout of the new rows.
  const toTop = () => {
    const el = scrollRef.current;
    if (el && (virtualizer.scrollOffset ?? 0) !== 0) el.scrollTop = 0;
  };

  // The row under an element of the body, among the rendered ones.
  const rowAt = (target: EventTarget): ResourceRow | null => {
    const key = target instanceof Element ? target.closest("[data-key]")?.getAttribute("data-key") : null;
    if (key == null) return null;
    for (const item of virtualizer.getVirtualItems()) {
      const row = shown.at(item.index);
      if (row.key === key) return row;
    }
    return null;
  };

  const setFilter = (text: string) => {
    toTop();
    setState((s) => ({ ...s, filter: text }));
  };
  const toTopRef = useRef(toTop);
  toTopRef.current = toTop;
  const clickHeading = useCallback((key: string) => {
    toTopRef.current();
    setState((s) => ({ ...s, sort: s.sort.key === key ? { key, desc: !s.sort.desc } : { key, desc: false } }));
  }, []);

  const word = resourceWordOf(gvk ?? { group: "", version: "v1", kind });
  const createAccess = useResourceAccess(props.onCreate ? context : null, gvk, props.namespace ?? null);
  const createDenied = createAccess.complete && !createAccess.create;

  const exportCsv = async () => {
    const text = csvText({ columns: layout.columns, rows: shown.toArray(), kind, metrics, nowMs: Date.now(), t });
    const count = shown.length;
    try {
      const path = await deps.saveFile({
        defaultPath: csvFileName(kind, context ?? "", new Date()),
        filters: [{ name: "CSV", extensions: ["csv"] }],
      });
      if (path === null || path === undefined) return;
      await deps.writeTextFile(path, text);
      toast.success(t("table.exported", { count }));
    } catch (err) {
      toast.error(errorText(err));
    }
  };

  const shownState = indicatorState(status, props.lease ?? "held");
  const indicator = INDICATOR[shownState] ?? INDICATOR.loading;
  const statusMessage = "message" in status ? status.message : undefined;
  const filtered = shown.length !== rows.length;

  return (
    <div data-slot="resource-table" data-kind={kind} className="flex h-full min-h-0 flex-col text-sm">
      <div data-slot="table-toolbar" className="flex items-center gap-2 border-b border-border px-3 py-1.5">
        <Input
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
          placeholder={t("table.filter")}
          aria-label={t("table.filterLabel")}
          className="w-56 shrink-0"
          data-slot="table-filter"
        />
        {props.namespaceFilter}
        <div className="ml-auto flex items-center gap-3 text-xs">
          <span data-slot="table-indicator" data-state={shownState} className={indicator.className} title={statusMessage}>
            {"● " + t(indicator.key)}
          </span>
          <span data-slot="table-count" className="text-fg-muted tabular-nums">
            {filtered ? t("table.objectsOf", { shown: shown.length, total: rows.length }) : t("table.objects", { count: rows.length })}
          </span>
          <DropdownMenu>
            <DropdownMenuTrigger asChild>
              <Button variant="ghost" size="icon-sm" aria-label={t("table.actions")} title={t("table.actions")}>
                <EllipsisVerticalIcon />
              </Button>
            </DropdownMenuTrigger>
            <DropdownMenuContent align="end" className="w-52" data-slot="table-menu">
              {props.onCreate && (
                <DisabledHint text={createDenied ? missingRightText(t, "create", word, props.namespace) : null}>
                  <DropdownMenuItem data-action="create" disabled={createDenied} onSelect={() => props.onCreate?.()}>
                    {t("create.new", { kind })}
                  </DropdownMenuItem>
                </DisabledHint>
              )}
              <DropdownMenuItem data-action="export" disabled={shown.length === 0} onSelect={() => void exportCsv()}>
                {t("table.exportCsv", { count: shown.length })}
              </DropdownMenuItem>
            </DropdownMenuContent>
          </DropdownMenu>
        </div>
      </div>
      {error && (
        <div role="alert" data-slot="table-error" className="border-b border-border bg-destructive/10 px-3 py-1 text-status-error">
          {error}
        </div>
      )}
      {/* Strict containment keeps the style and layout work of a new window
          of rows inside the body. */}
      <div ref={scrollRef} data-slot="table-body" className="min-h-0 flex-1 overflow-auto [contain:strict]">
        <ContextMenu onOpenChange={(open) => !open && setMenuRow(null)}>
          <ContextMenuTrigger asChild disabled={!withActions}>
            <div
              role="table"
              className="relative"
              style={{ minWidth: `${layout.minWidthRem}rem`, height: shown.length ? virtualizer.getTotalSize() : undefined }}
              onContextMenu={(e) => {
                // Only a row has a menu: elsewhere neither ours nor the web view's.
                const row = rowAt(e.target);
                if (row) setMenuRow(row);
                else e.preventDefault();
              }}
            >
              <Heading layout={layout} sort={sort} onSort={clickHeading} />
              {shown.length === 0 ? (
                <EmptyBody status={status} kind={kind} word={word} hasRows={rows.length > 0} />
              ) : (
                items.map((item) => {
                  const row = shown.at(item.index);
                  return (
                    <Row
                      key={item.index % slotCount}
                      row={row}
                      top={item.start}
                      selected={row.key === selectedKey}
                      layout={layout}
                      env={env}
                      sample={metrics ? metrics[metricKey(kind, row)] : undefined}
                    />
                  );
                })
              )}
            </div>
          </ContextMenuTrigger>
          {withActions && (
            <ContextMenuContent className="w-52" data-slot="row-menu" data-menu="context">
              {menuRow && <RowActionItems row={menuRow} env={env} Item={ContextMenuItem} Separator={ContextMenuSeparator} />}
            </ContextMenuContent>
          )}
        </ContextMenu>
      </div>
      {withActions && (
        <DropdownMenu open={dropdown !== null} onOpenChange={(open) => !open && setDropdown(null)}>
          <DropdownMenuTrigger asChild>
            <span
              aria-hidden
              className="pointer-events-none fixed"
              style={dropdown ? { left: dropdown.rect.left, top: dropdown.rect.top, width: dropdown.rect.width, height: dropdown.rect.height } : { display: "none" }}
            />
          </DropdownMenuTrigger>
          <DropdownMenuContent align="end" className="w-52" data-slot="row-menu" data-menu="dropdown">
            {dropdown && <RowActionItems row={dropdown.row} env={env} Item={DropdownMenuItem} Separator={DropdownMenuSeparator} />}
          </DropdownMenuContent>
        </DropdownMenu>
      )}
    </div>
  );
}

// A disabled menu entry does not take the pointer, so its reason hangs on a
// wrapper that does.
function DisabledHint({ text, children }: { text: string | null; children: ReactNode }) {
  if (!text) return <>{children}</>;
  return (
    <div title={text} data-slot="disabled-hint">
      {children}
    </div>
  );
}

const Heading = memo(function Heading({
  layout,
  sort,
  onSort,
}: {
  layout: TableLayout;
  sort: SortState;
  onSort: (key: string) => void;
}) {
  const { t } = useT();
  return (
    <div
      role="row"
      data-slot="table-heading"
      className="sticky top-0 z-10 grid h-7 items-center gap-x-2 border-b border-border bg-background px-3 text-xs text-fg-muted"
      style={{ gridTemplateColumns: layout.template }}
    >
      {layout.columns.map((c) => {
        if (c.builtin === "actions") return <span key={c.key} role="columnheader" />;
        const label = c.label ? t(c.label) : "";
        const arrow = sort.key === c.key && c.label ? (sort.desc ? " ▾" : " ▴") : "";
        return (
          <button
            key={c.key}
            type="button"
            role="columnheader"
            data-col={c.key}
            aria-sort={sort.key === c.key ? (sort.desc ? "descending" : "ascending") : undefined}
            aria-label={label || t("common.status")}
            className={cn("truncate text-left font-medium hover:text-fg", c.align === "right" && "text-right")}
            onClick={() => onSort(c.key)}
          >
            {label + arrow}
          </button>
        );
      })}
    </div>
  );
});

function EmptyBody({ status, kind, word, hasRows }: { status: SubStatus; kind: string; word: string; hasRows: boolean }) {
  const { t } = useT();
  let body: ReactNode;
  if (status.state === "loading") body = <span className="text-fg-muted">{t("common.loading")}</span>;
  else if (status.state === "forbidden")
    body = (
      <div className="flex flex-col gap-1">
        <span className="text-status-error">{t("table.forbiddenTitle", { kind: kind || t("common.object") })}</span>
        <span className="text-fg-muted">{t("table.forbiddenHint", { plural: word })}</span>
        {status.message && <span className="font-mono text-xs text-fg-muted">{status.message}</span>}
      </div>
    );
  else body = <span className="text-fg-muted">{t(hasRows ? "table.emptyFiltered" : "table.empty")}</span>;
  return (
    <div data-slot="table-empty" className="px-3 py-6">
      {body}
    </div>
  );
}

function AgeCell({ createdAt }: { createdAt: string | null }) {
  const now = useSecondClock();
  return <span className="truncate text-right tabular-nums text-fg-muted">{ageText(createdAt, now)}</span>;
}

function Cell({ col, row, sample }: { col: ColumnDef; row: ResourceRow; sample: MetricSample | undefined }) {
  switch (col.builtin) {
    case "status":
      return (
        <span className="flex items-center" title={row.status}>
          <span data-slot="status-dot" data-status={row.status} className={cn("size-2 rounded-full", DOT[row.status] ?? DOT.unknown)} />
        </span>
      );
    case "name":
      return (
        <span className="truncate font-medium" title={row.name}>
          {row.name}
        </span>
      );
    case "namespace":
      return <span className="truncate text-fg-muted">{row.namespace ?? "—"}</span>;
    case "age":
      return <AgeCell createdAt={row.createdAt} />;
    case "reason":
      return (
        <span className={cn("truncate", row.status === "error" ? "text-status-error" : "text-fg-muted")} title={row.reason ?? undefined}>
          {row.reason ?? ""}
        </span>
      );
    case "cpu":
    case "memory": {
      const cell = usageCell(col.builtin, row, sample);
      return (
        <span className={cn("truncate text-right tabular-nums", TONE[cell.tone])} title={cell.tooltip} data-tone={cell.tone}>
          {cell.text ?? "—"}
        </span>
      );
    }
    default: {
      const text = row.columns[col.key];
      if (text === undefined || text === "")
        return <span className={cn("text-fg-muted", col.align === "right" && "text-right")}>—</span>;
      return (
        <span className={cn("truncate", col.align === "right" && "text-right tabular-nums")} title={text}>
          {text}
        </span>
      );
    }
  }
}

interface RowProps {
  row: ResourceRow;
  top: number;
  selected: boolean;
  layout: TableLayout;
  env: RowEnv;
  sample: MetricSample | undefined;
}

// One element for every row's button: React skips an element it rendered before.
const ELLIPSIS = <EllipsisIcon className="size-3" />;

const Row = memo(function Row({ row, top, selected, layout, env, sample }: RowProps) {
  return (
    <div
      role="row"
      data-key={row.key}
      data-row-name={row.name}
      aria-selected={selected}
      data-selected={selected ? "" : undefined}
      className={cn(
        "absolute right-0 left-0 grid h-7 cursor-default items-center gap-x-2 px-3 [contain:layout_paint] hover:bg-surface-1",
        selected && "bg-surface-2 hover:bg-surface-2",
      )}
      style={{ top, gridTemplateColumns: layout.template }}
      onClick={() => env.handlers().onSelect?.(row)}
    >
      {layout.columns.map((c) =>
        c.builtin === "actions" ? (
          <span key={c.key} className="flex justify-end">
            {/* A plain button with few classes: every new window of rows
                styles dozens of these at once. */}
            <button
              type="button"
              className={ROW_BUTTON}
              aria-label={"Aktionen für " + row.name}
              aria-haspopup="menu"
              data-slot="row-actions"
              onClick={(e) => {
                // The button and its menu never select the row.
                e.stopPropagation();
                env.openActions(row, e.currentTarget);
              }}
            >
              {ELLIPSIS}
            </button>
          </span>
        ) : (
          <Cell key={c.key} col={c} row={row} sample={sample} />
        ),
      )}
    </div>
  );
});

// The entries of a row's menu. Mounted only while the menu is open, so the
// access question for the row's namespace is asked when it is needed.
function RowActionItems({
  row,
  env,
  Item,
  Separator,
}: {
  row: ResourceRow;
  env: RowEnv;
  Item: typeof DropdownMenuItem | typeof ContextMenuItem;
  Separator: typeof DropdownMenuSeparator | typeof ContextMenuSeparator;
}) {
  const { t } = useT();
  const assistantEnabled = useAssistantEnabled();
  const gvk = env.gvk!;
  const access = useResourceAccess(env.context, gvk, row.namespace);
  const h = env.handlers();
  const actions = rowActions({
    row,
    gvk,
    access,
    resource: resourceWordOf(gvk),
    assistantEnabled,
    t,
    onEdit: h.onEdit,
    onLogs: h.onLogs,
    onShell: h.onShell,
    onForward: h.onForward,
    onScale: h.onScale,
    onCommand: h.onCommand,
    onAsk: h.onAsk,
  });
  return (
    <>
      {actions.map((a) => (
        <RowActionEntry key={a.id} action={a} Item={Item} Separator={Separator} />
      ))}
    </>
  );
}

function RowActionEntry({
  action,
  Item,
  Separator,
}: {
  action: ReturnType<typeof rowActions>[number];
  Item: typeof DropdownMenuItem | typeof ContextMenuItem;
  Separator: typeof DropdownMenuSeparator | typeof ContextMenuSeparator;
}) {
  return (
    <>
      {action.separator && <Separator />}
      <DisabledHint text={action.tooltip}>
        <Item
          data-action={action.id}
          disabled={action.disabled}
          variant={action.destructive ? "destructive" : "default"}
          onSelect={() => action.run()}
        >
          {action.label}
        </Item>
      </DisabledHint>
    </>
  );
}
