// The detail pane beside a resource table: one object in four tabs (overview,
// YAML, events, observed changes), with buttons to edit it, open its logs or
// a shell, and to close the pane.
import { useLayoutEffect, useMemo, useState, type ReactNode } from "react";
import { FileTextIcon, PencilIcon, SquareTerminalIcon, XIcon } from "lucide-react";
import { useT } from "../i18n";
import { cn } from "../lib/utils";
import type { ResourceRow, Target } from "../live/types";
import { Button } from "../components/ui/button";
import { Skeleton } from "../components/ui/skeleton";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "../components/ui/tabs";
import { formatCpu, formatMemory } from "../table/format";
import { Age, ChangeAge } from "./Age";
import { useResourceAccess } from "../table/use-resource-access";
import {
  clockSecondsText,
  conditionChips,
  formatByteRate,
  lastValue,
  localDateTime,
  metadataEntries,
  periodLine,
  replicasLine,
  selectorText,
  strategyText,
  type UsageSample,
} from "./logic";
import { useObjectDetail, type Change, type EventEntry, type ObjectDetail, type RelatedPod } from "./use-object-detail";
import { Sparkline } from "./Sparkline";
import { YamlView } from "./YamlView";
import { RolloutHistory } from "./RolloutHistory";

export interface DetailPaneProps {
  target: Target;
  row: ResourceRow;
  onClose(): void;
  onOpenEditor?(): void;
  onOpenLogs?(container: string | null): void;
  onOpenShell?(): void;
  onRollback?(revision: number): void;
  // Whether the pane is on screen: a pane in a hidden tab leaves Escape to others.
  visible?: boolean;
}

type DetailTab = "overview" | "yaml" | "events" | "timeline";

// Escape belongs to an open dialog first: it closes that, not the pane.
const dialogOpen = () => document.querySelector('[role="dialog"][data-state="open"], [role="alertdialog"][data-state="open"]') !== null;

export function DetailPane({ target, row, onClose, onOpenEditor, onOpenLogs, onOpenShell, onRollback, visible = true }: DetailPaneProps) {
  const { t } = useT();
  const [tab, setTab] = useState<DetailTab>("overview");
  const answers = useObjectDetail(target, row);

  // A layout effect: the listener follows `visible` in the same commit that
  // marks the pane shown or hidden, so no key press falls in between.
  useLayoutEffect(() => {
    if (!visible) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || dialogOpen()) return;
      onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose, visible]);

  const eventCount = answers.events?.length ?? 0;
  const changeCount = answers.timeline?.length ?? 0;

  return (
    <aside
      data-slot="detail-pane"
      data-name={row.name}
      data-namespace={row.namespace ?? ""}
      data-shown={visible ? "true" : "false"}
      className="flex h-full min-w-0 flex-col border-l border-border"
    >
      <header className="flex items-center gap-1 border-b border-border px-3 py-1.5">
        <div data-slot="detail-name" className="min-w-0 flex-1 truncate font-medium" title={row.name}>
          {row.name}
        </div>
        {onOpenEditor && (
          <HeaderButton slot="detail-edit" label={t("actions.edit")} onClick={onOpenEditor}>
            <PencilIcon />
          </HeaderButton>
        )}
        {onOpenLogs && (
          <HeaderButton slot="detail-logs" label={t("actions.logs")} onClick={() => onOpenLogs(null)}>
            <FileTextIcon />
          </HeaderButton>
        )}
        {onOpenShell && (
          <HeaderButton slot="detail-shell" label={t("actions.shell")} onClick={onOpenShell}>
            <SquareTerminalIcon />
          </HeaderButton>
        )}
        <HeaderButton slot="detail-close" label={t("detail.closeTitle")} onClick={onClose}>
          <XIcon />
        </HeaderButton>
      </header>
      <Tabs value={tab} onValueChange={(v) => setTab(v as DetailTab)} className="min-h-0 flex-1 gap-0">
        <TabsList variant="line" className="w-full justify-start border-b border-border px-2">
          <TabsTrigger value="overview" data-tab="overview" className="flex-none">
            {t("detail.overview")}
          </TabsTrigger>
          <TabsTrigger value="yaml" data-tab="yaml" className="flex-none">
            YAML
          </TabsTrigger>
          <TabsTrigger value="events" data-tab="events" className="flex-none">
            {eventCount > 0 ? `Events (${eventCount})` : "Events"}
          </TabsTrigger>
          <TabsTrigger value="timeline" data-tab="timeline" className="flex-none">
            {changeCount > 0 ? `Verlauf (${changeCount})` : "Verlauf"}
          </TabsTrigger>
        </TabsList>
        {answers.detailError !== null && (
          <p data-slot="detail-error" className="border-b border-border px-3 py-1.5 text-xs break-words text-status-error">
            {answers.detailError}
          </p>
        )}
        <TabsContent value="overview" className="min-h-0 overflow-auto">
          <Overview target={target} row={row} answers={answers} onRollback={onRollback} />
        </TabsContent>
        <TabsContent value="yaml" className="min-h-0">
          {answers.detail ? <YamlView text={answers.detail.yaml} /> : <Bars slot="yaml-skeleton" widths={[70, 55, 80, 45, 60]} />}
        </TabsContent>
        <TabsContent value="events" className="min-h-0 overflow-auto">
          <Events events={answers.events} error={answers.eventsError} />
        </TabsContent>
        <TabsContent value="timeline" className="min-h-0 overflow-auto">
          <Timeline changes={answers.timeline} />
        </TabsContent>
      </Tabs>
    </aside>
  );
}

function HeaderButton({ slot, label, onClick, children }: { slot: string; label: string; onClick(): void; children: ReactNode }) {
  return (
    <Button variant="ghost" size="icon-sm" data-slot={slot} aria-label={label} title={label} onClick={onClick}>
      {children}
    </Button>
  );
}

// A column of skeleton bars of the given widths in percent.
function Bars({ slot, widths }: { slot: string; widths: number[] }) {
  return (
    <div data-slot={slot} className="flex flex-col gap-2 p-3">
      {widths.map((w, i) => (
        <Skeleton key={i} className="h-3" style={{ width: `${w}%` }} />
      ))}
    </div>
  );
}

function SectionTitle({ children }: { children: ReactNode }) {
  return <h3 className="text-[11px] font-medium tracking-wide text-muted-foreground uppercase">{children}</h3>;
}

function Overview({
  target,
  row,
  answers,
  onRollback,
}: {
  target: Target;
  row: ResourceRow;
  answers: ReturnType<typeof useObjectDetail>;
  onRollback?: (revision: number) => void;
}) {
  const access = useResourceAccess(target.context, target.gvk, row.namespace);
  const canPatch = access.complete ? access.patch : true;
  const isDeployment = target.gvk.group === "apps" && target.gvk.kind === "Deployment";
  return (
    <div className="flex flex-col gap-4 p-3">
      <Usage samples={answers.samples} error={answers.metricsError} />
      {answers.detail && <OwnershipBlock ownership={answers.detail.ownership} />}
      <Facts row={row} detail={answers.detail} />
      {answers.related !== "none" && <RelatedPods pods={answers.related} />}
      {isDeployment && row.namespace && onRollback && (
        <RolloutHistory
          context={target.context}
          namespace={row.namespace}
          name={row.name}
          onRollback={onRollback}
          canPatch={canPatch}
        />
      )}
    </div>
  );
}

interface SeriesSpec {
  slot: string;
  label: string;
  pick: (s: UsageSample) => number | null;
  format: (v: number) => string;
  color: string;
  // Shown only when some sample has a value.
  optional: boolean;
}

function Usage({ samples, error }: { samples: UsageSample[]; error: string | null }) {
  const { t } = useT();
  const times = useMemo(() => samples.map((s) => s.at / 1000), [samples]);
  if (error !== null)
    return (
      <p data-slot="detail-usage" data-state="failed" className="text-xs text-status-warn">
        {t("detail.metricsDenied", { error })}
      </p>
    );
  if (samples.length === 0) return null;
  if (samples.length < 3) {
    const last = samples[samples.length - 1];
    return (
      <div data-slot="detail-usage" data-state="summary" className="flex flex-col gap-1 text-xs">
        <div data-slot="usage-summary" className="tabular-nums">
          CPU {formatCpu(last.cpuMillis)} · {t("common.memory")} {formatMemory(last.memoryBytes)}
        </div>
        <div className="text-muted-foreground">{t("detail.timelineHint")}</div>
      </div>
    );
  }
  const specs: SeriesSpec[] = [
    { slot: "cpu", label: "CPU", pick: (s) => s.cpuMillis, format: formatCpu, color: "var(--color-primary)", optional: false },
    { slot: "memory", label: t("common.memory"), pick: (s) => s.memoryBytes, format: formatMemory, color: "var(--color-status-ok)", optional: false },
    { slot: "netRx", label: t("detail.netRx"), pick: (s) => s.netRxBytes, format: formatByteRate, color: "var(--color-primary)", optional: true },
    { slot: "netTx", label: t("detail.netTx"), pick: (s) => s.netTxBytes, format: formatByteRate, color: "var(--color-status-warn)", optional: true },
    { slot: "fsUsed", label: t("detail.fsUsed"), pick: (s) => s.fsUsedBytes, format: formatMemory, color: "var(--color-fg-muted)", optional: true },
  ];
  return (
    <div data-slot="detail-usage" data-state="charts" className="flex flex-col gap-2 text-xs">
      <div data-slot="usage-period" className="text-muted-foreground" title={t("detail.metricsTitle")}>
        {periodLine(samples)}
      </div>
      {specs.map((spec) => (
        <UsageChart key={spec.slot} spec={spec} samples={samples} times={times} />
      ))}
    </div>
  );
}

function UsageChart({ spec, samples, times }: { spec: SeriesSpec; samples: UsageSample[]; times: number[] }) {
  const values = useMemo(() => samples.map(spec.pick), [samples, spec.pick]);
  const last = lastValue(values);
  if (spec.optional && last === null) return null;
  return (
    <div data-slot="usage-chart" data-series={spec.slot} className="flex flex-col">
      <div className="flex justify-between">
        <span className="text-muted-foreground">{spec.label}</span>
        <span data-slot="usage-last" className="tabular-nums">
          {last === null ? "—" : spec.format(last)}
        </span>
      </div>
      <Sparkline times={times} values={values} format={spec.format} color={spec.color} label={spec.label} />
    </div>
  );
}

function OwnershipBlock({ ownership }: { ownership: ObjectDetail["ownership"] }) {
  const { t } = useT();
  const managed = ownership?.managedBy;
  const controller = ownership?.controller;
  if (!managed && !controller) return null;
  return (
    <div data-slot="detail-ownership" className="flex flex-col gap-1 text-xs">
      {managed && (
        <div data-slot="managed-by">
          {t("detail.managedBy")} <b>{managed.tool}</b>
          {managed.release && (
            <>
              {" · "}
              <span className="font-mono">{managed.release}</span>
            </>
          )}
          {managed.namespace && ` in ${managed.namespace}`}
          {managed.reverts && <div className="text-status-warn">{t("detail.reverts")}</div>}
        </div>
      )}
      {controller && (
        <div data-slot="created-by">
          {t("detail.createdBy")} {controller.kind} <span className="font-mono">{controller.name}</span>
        </div>
      )}
    </div>
  );
}

function Facts({ row, detail }: { row: ResourceRow; detail: ObjectDetail | null }) {
  const { t } = useT();
  const json = detail?.json;
  const facts: [string, ReactNode, string?][] = [[t("common.name"), row.name, "name"]];
  if (row.namespace) facts.push([t("common.namespace"), row.namespace, "namespace"]);
  facts.push([
    t("common.status"),
    <span className={cn(row.status === "error" && "text-status-error")}>
      {row.status}
      {row.reason ? ` — ${row.reason}` : ""}
    </span>,
    "status",
  ]);
  const created = row.createdAt ? Date.parse(row.createdAt) : NaN;
  if (!Number.isNaN(created)) facts.push([t("detail.created"), localDateTime(created), "created"]);
  if (detail) {
    const replicas = replicasLine(json, t);
    if (replicas) facts.push([t("detail.replicas"), replicas, "replicas"]);
    const selector = selectorText(json);
    if (selector) facts.push([t("detail.selector"), <span className="font-mono">{selector}</span>, "selector"]);
    const strategy = strategyText(json);
    if (strategy) facts.push([t("detail.strategy"), strategy, "strategy"]);
  }
  for (const [id, text] of Object.entries(row.columns)) facts.push([id, text, `column-${id}`]);
  const labels = metadataEntries(json, "labels");
  const annotations = metadataEntries(json, "annotations");
  const conditions = conditionChips(json);
  return (
    <>
      <dl data-slot="detail-facts" className="grid grid-cols-[max-content_1fr] gap-x-3 gap-y-1 text-xs">
        {facts.map(([label, value, id]) => (
          <div key={id} data-fact={id} className="contents">
            <dt className="text-muted-foreground">{label}</dt>
            <dd className="min-w-0 break-words">{value}</dd>
          </div>
        ))}
      </dl>
      {!detail && <Bars slot="facts-skeleton" widths={[90, 70, 80, 55, 75, 60]} />}
      {labels.length > 0 && <Chips slot="detail-labels" title={t("detail.labels")} entries={labels} />}
      {annotations.length > 0 && <Chips slot="detail-annotations" title={t("detail.annotations")} entries={annotations} />}
      {conditions.length > 0 && (
        <section data-slot="detail-conditions" className="flex flex-col gap-1">
          <SectionTitle>{t("detail.conditions")}</SectionTitle>
          <div className="flex flex-wrap gap-1">
            {conditions.map((c, i) => (
              <span
                key={`${c.type}-${i}`}
                data-slot="condition"
                data-type={c.type}
                data-tone={c.tone}
                title={c.tooltip}
                className={cn(
                  "rounded-sm border px-1.5 py-0.5 text-[11px]",
                  c.tone === "good" && "border-status-ok/40 text-status-ok",
                  c.tone === "bad" && "border-status-error/40 text-status-error",
                  c.tone === "unknown" && "border-border text-status-idle",
                )}
              >
                {c.type}
                {c.marked ? " ✕" : ""}
              </span>
            ))}
          </div>
        </section>
      )}
    </>
  );
}

function Chips({ slot, title, entries }: { slot: string; title: string; entries: [string, string][] }) {
  return (
    <section data-slot={slot} className="flex flex-col gap-1">
      <SectionTitle>{title}</SectionTitle>
      <div className="flex flex-wrap gap-1">
        {entries.map(([k, v]) => (
          <span
            key={k}
            title={`${k}=${v}`}
            className="max-w-full truncate rounded-sm bg-muted px-1.5 py-0.5 font-mono text-[11px]"
          >
            {k}={v}
          </span>
        ))}
      </div>
    </section>
  );
}

const DOT: Record<string, string> = {
  ok: "bg-status-ok",
  warning: "bg-status-warn",
  error: "bg-status-error",
};

function RelatedPods({ pods }: { pods: RelatedPod[] | null }) {
  const { t } = useT();
  return (
    <section data-slot="related-pods" data-state={pods === null ? "loading" : pods.length ? "shown" : "empty"} className="flex flex-col gap-1">
      <SectionTitle>{t("detail.relatedPods")}</SectionTitle>
      {pods === null ? (
        <Bars slot="related-skeleton" widths={[80, 65, 72]} />
      ) : pods.length === 0 ? (
        <p className="text-xs text-muted-foreground">{t("detail.noRelatedPods")}</p>
      ) : (
        pods.map((p) => (
          <div
            key={`${p.namespace}/${p.name}`}
            data-slot="related-pod"
            data-name={p.name}
            title={p.reason ?? undefined}
            className="flex items-center gap-2 text-xs"
          >
            <span className={cn("size-2 shrink-0 rounded-full", DOT[p.status] ?? "bg-status-idle")} />
            <span className="min-w-0 flex-1 truncate font-mono">{p.name}</span>
            {p.reason && <span className="shrink-0 text-status-warn">{p.reason}</span>}
            {p.node && <span className="shrink-0 text-muted-foreground">{p.node}</span>}
            <span className="shrink-0 tabular-nums">{p.ready}</span>
            <span className={cn("shrink-0 tabular-nums", p.restarts > 0 && "text-status-warn")}>{p.restarts}</span>
            <span className="w-8 shrink-0 text-right tabular-nums"><Age createdAt={p.createdAt} /></span>
          </div>
        ))
      )}
    </section>
  );
}

function Events({ events, error }: { events: EventEntry[] | null; error: string | null }) {
  const { t } = useT();
  if (error !== null)
    return (
      <p data-slot="detail-events" data-state="failed" className="p-3 text-xs text-status-warn">
        {t("detail.eventsDenied", { error })}
      </p>
    );
  if (events === null) return <Bars slot="events-skeleton" widths={[85, 60, 75, 50]} />;
  if (events.length === 0)
    return (
      <p data-slot="detail-events" data-state="empty" className="p-3 text-xs text-muted-foreground">
        {t("detail.noEvents")}
      </p>
    );
  return (
    <div data-slot="detail-events" data-state="shown" className="flex flex-col divide-y divide-border">
      {events.map((e, i) => {
        const seen = e.lastSeen ? Date.parse(e.lastSeen) : NaN;
        const warning = e.kind === "Warning";
        return (
          <div key={i} data-slot="event" data-reason={e.reason} data-kind={e.kind} className="flex flex-col gap-1 px-3 py-2 text-xs">
            <div className="flex items-center gap-2">
              <span
                data-slot="event-badge"
                data-warning={warning ? "true" : "false"}
                className={cn(
                  "rounded-sm border px-1.5 py-0.5 text-[11px] font-medium",
                  warning ? "border-status-warn text-status-warn" : "border-transparent bg-muted",
                )}
              >
                {e.reason}
              </span>
              {e.count > 1 && (
                <span data-slot="event-count" className="text-muted-foreground tabular-nums">
                  ×{e.count}
                </span>
              )}
              <span data-slot="event-time" className="ml-auto text-muted-foreground tabular-nums">
                {Number.isNaN(seen) ? "" : clockSecondsText(seen)}
              </span>
            </div>
            <div data-slot="event-message" className="break-words">
              {e.message}
            </div>
          </div>
        );
      })}
    </div>
  );
}

function Timeline({ changes }: { changes: Change[] | null }) {
  const { t } = useT();
  if (changes === null) return <Bars slot="timeline-skeleton" widths={[80, 65, 70]} />;
  if (changes.length === 0)
    return (
      <div data-slot="detail-timeline" data-state="empty" className="flex flex-col gap-1 p-3 text-xs">
        <p>{t("detail.timelineEmpty")}</p>
        <p className="text-muted-foreground">{t("detail.timelineEmptyHint")}</p>
      </div>
    );
  return (
    <div data-slot="detail-timeline" data-state="shown" className="flex flex-col gap-1 p-3 text-xs">
      {[...changes].reverse().map((c, i) => (
        <div key={i} data-slot="change" data-field={c.field} className="flex items-baseline gap-2">
          <span className="w-8 shrink-0 text-muted-foreground tabular-nums" title={localDateTime(c.at * 1000)}>
            <ChangeAge at={c.at} />
          </span>
          <span className="font-medium">{c.field}</span>
          <span className="min-w-0 break-words">
            {c.from !== "" && (
              <>
                <s className="text-muted-foreground">{c.from}</s>
                {" → "}
              </>
            )}
            {c.to !== "" ? c.to : <span className="text-muted-foreground">—</span>}
          </span>
        </div>
      ))}
    </div>
  );
}
