// The alerts tab of one context: the rule list with the templates on the
// left, the selected rule's editor and its current matches on the right.
// Rules come from list_alert_rules and every change is saved at once; the
// open alerts come from the alert watcher through the root's provider.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { BellIcon, TriangleAlertIcon } from "lucide-react";
import { useT } from "../i18n";
import { cn } from "../lib/utils";
import { toastError } from "../lib/error-toast";
import { Button } from "../components/ui/button";
import { ResizableHandle, ResizablePanel, ResizablePanelGroup } from "../components/ui/resizable";
import { useAssistantEnabled, useFiringAlerts } from "../app/providers";
import type { AlertEvent } from "../app/types";
import { ChangeAge } from "../detail/Age";
import {
  diagnosisCell,
  diagnosisList,
  diagnosisOf,
  localDateTime,
  openPairs,
  recurrenceKey,
  recurrenceMap,
  SEVERITY_TEXT,
  type DiagnosisRef,
  type Recurrence,
} from "./logic";
import { fromTemplate, ruleList, RULE_TEMPLATES, stalledMap, type AlertRule } from "./rules";
import { RuleEditor } from "./RuleEditor";
import { useAlertServices } from "./services";
import { splitLimits } from "./split";

const NONE: readonly AlertEvent[] = Object.freeze([]);

export interface AlertsViewProps {
  context: string;
  onOpenIncident(ruleId: string, object: string): void;
  onOpenDiagnosis(conversationId: string): void;
}

export function AlertsView({ context, onOpenIncident, onOpenDiagnosis }: AlertsViewProps) {
  const services = useAlertServices();
  const { t } = useT();
  const assistant = useAssistantEnabled();
  const open = useFiringAlerts()[context] ?? NONE;
  const [rules, setRules] = useState<AlertRule[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [stalled, setStalled] = useState<Map<string, string>>(() => new Map());
  const [diagnoses, setDiagnoses] = useState<DiagnosisRef[]>([]);
  const [recurrence, setRecurrence] = useState<Record<string, Recurrence>>({});
  // Only the answer to the latest save replaces the list: an older answer
  // would undo what was typed since.
  const saves = useRef(0);

  useEffect(() => {
    let live = true;
    setRules([]);
    setSelected(null);
    setStalled(new Map());
    setDiagnoses([]);
    services.list(context).then((answer) => live && setRules(ruleList(answer)), (err) => live && toastError(err));
    services.stalled(context).then(
      (answer) => live && setStalled(stalledMap(answer)),
      () => {},
    );
    const loadDiagnoses = () =>
      services.diagnoses(context).then(
        (answer) => live && setDiagnoses(diagnosisList(answer)),
        () => {},
      );
    void loadDiagnoses();
    let stop: (() => Promise<void>) | null = null;
    if (services.connected)
      services.onDiagnosisReady(() => void loadDiagnoses()).then(
        (unlisten) => {
          if (live) stop = unlisten;
          else void unlisten().catch(() => {});
        },
        () => {},
      );
    return () => {
      live = false;
      if (stop) void stop().catch(() => {});
    };
  }, [services, context]);

  // How often each open alert fired lately: asked again whenever the open
  // list changes; a late answer for an older list is dropped.
  const pairs = useMemo(() => openPairs(open), [open]);
  const pairsKey = JSON.stringify(pairs);
  useEffect(() => {
    if (pairs.length === 0) {
      setRecurrence({});
      return;
    }
    let live = true;
    services.recurrence(context, pairs, null).then(
      (answer) => live && setRecurrence(recurrenceMap(answer)),
      () => {},
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [services, context, pairsKey]);

  const save = (rule: AlertRule) => {
    setRules((list) => {
      const at = list.findIndex((r) => r.id === rule.id);
      return at < 0 ? [...list, rule] : list.map((r, i) => (i === at ? rule : r));
    });
    const n = ++saves.current;
    services.save(context, rule).then(
      (answer) => {
        if (n === saves.current) setRules(ruleList(answer));
      },
      toastError,
    );
  };
  const remove = (ruleId: string) => {
    setSelected(null);
    setRules((list) => list.filter((r) => r.id !== ruleId));
    const n = ++saves.current;
    services.remove(context, ruleId).then(
      (answer) => {
        if (n === saves.current) setRules(ruleList(answer));
      },
      toastError,
    );
  };

  const rule = rules.find((r) => r.id === selected) ?? null;
  const openOf = (ruleId: string) => open.filter((a) => a.ruleId === ruleId);

  const left = (
    <div data-slot="alert-rules" className="flex h-full flex-col text-xs">
      <div className="flex items-center gap-2 border-b border-border px-3 py-2 text-sm font-medium">
        {t("alerts.rules")}
        <span data-slot="rule-count" className="text-muted-foreground tabular-nums">
          {rules.length}
        </span>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto py-1">
        {rules.length === 0 ? (
          <p data-slot="rules-empty" className="px-3 py-2 text-muted-foreground">
            {t("alerts.emptyRules")}
          </p>
        ) : (
          rules.map((r) => (
            <RuleRow
              key={r.id}
              rule={r}
              open={openOf(r.id)}
              stalled={stalled.get(r.id)}
              selected={r.id === selected}
              onSelect={() => setSelected(r.id)}
            />
          ))
        )}
      </div>
      <div data-slot="templates" className="flex flex-wrap items-center gap-1 border-t border-border px-3 py-2">
        <span className="text-muted-foreground">{t("alerts.template")}</span>
        {RULE_TEMPLATES.map((tpl) => (
          <Button
            key={tpl.key}
            data-slot="template"
            data-template={tpl.key}
            variant="outline"
            size="xs"
            onClick={() => {
              const made = fromTemplate(tpl, t, Date.now());
              save(made);
              setSelected(made.id);
            }}
          >
            {t(tpl.key)}
          </Button>
        ))}
      </div>
    </div>
  );

  const right = (
    <div className="h-full overflow-y-auto p-3">
      {rule === null ? (
        <p data-slot="pick-rule" className="text-xs text-muted-foreground">
          {t("alerts.pickRule")}
        </p>
      ) : (
        <div className="flex flex-col gap-4">
          <RuleEditor rule={rule} stalled={stalled.get(rule.id)} onChange={save} onRemove={() => remove(rule.id)} />
          <Matches
            rule={rule}
            open={openOf(rule.id)}
            stalled={stalled.has(rule.id)}
            recurrence={recurrence}
            diagnoses={diagnoses}
            assistant={assistant}
            onOpenIncident={onOpenIncident}
            onOpenDiagnosis={onOpenDiagnosis}
          />
        </div>
      )}
    </div>
  );

  return (
    <div data-slot="tab-view" data-kind="alerts" data-context={context} className="flex h-full min-h-0 flex-col">
      <Split left={left} right={right} />
    </div>
  );
}

function RuleRow({
  rule,
  open,
  stalled,
  selected,
  onSelect,
}: {
  rule: AlertRule;
  open: readonly AlertEvent[];
  stalled: string | undefined;
  selected: boolean;
  onSelect(): void;
}) {
  const count = open.length;
  const bellTone = count === 0 ? "text-muted-foreground/50" : rule.severity === "info" ? "text-foreground" : SEVERITY_TEXT[rule.severity];
  return (
    <button
      type="button"
      data-slot="rule-row"
      data-rule-id={rule.id}
      data-selected={selected || undefined}
      data-stalled={stalled !== undefined || undefined}
      data-open={count}
      title={stalled}
      onClick={onSelect}
      className={cn(
        "flex w-full items-center gap-2 px-3 py-1.5 text-left hover:bg-accent",
        selected && "bg-accent",
        !rule.enabled && "opacity-50",
      )}
    >
      {stalled !== undefined ? (
        <TriangleAlertIcon data-slot="rule-stalled-icon" className="size-3.5 shrink-0 text-status-warn" />
      ) : (
        <BellIcon data-slot="rule-bell" className={cn("size-3.5 shrink-0", bellTone)} />
      )}
      <span className="min-w-0 flex-1 truncate">{rule.name}</span>
      {count > 0 && (
        <span
          data-slot="rule-open-count"
          className={cn("tabular-nums", rule.severity === "critical" ? "text-status-error" : "text-status-warn")}
        >
          {count}
        </span>
      )}
    </button>
  );
}

function Matches({
  rule,
  open,
  stalled,
  recurrence,
  diagnoses,
  assistant,
  onOpenIncident,
  onOpenDiagnosis,
}: {
  rule: AlertRule;
  open: readonly AlertEvent[];
  stalled: boolean;
  recurrence: Record<string, Recurrence>;
  diagnoses: readonly DiagnosisRef[];
  assistant: boolean;
  onOpenIncident(ruleId: string, object: string): void;
  onOpenDiagnosis(conversationId: string): void;
}) {
  const { t } = useT();
  return (
    <section data-slot="matches" className="flex flex-col gap-2 text-xs">
      <h3 className="text-sm font-medium">
        {t("alerts.matchingNow")}
        {open.length > 0 && <span data-slot="match-count"> ({open.length})</span>}
      </h3>
      {open.length === 0 ? (
        <p data-slot="matches-empty" className="text-muted-foreground">
          {stalled ? t("alerts.unknownStalled") : t("alerts.nothingMatches")}
        </p>
      ) : (
        <table data-slot="match-table" className="w-full border-collapse">
          <thead className="text-left text-muted-foreground">
            <tr>
              <th className="py-1 pr-3 font-normal">{t("common.object")}</th>
              <th className="py-1 pr-3 font-normal">{t("common.reason")}</th>
              <th className="py-1 pr-3 font-normal">{t("alerts.since")}</th>
              <th className="py-1 pr-3 font-normal">{t("alerts.recurrence")}</th>
              <th className="py-1" />
            </tr>
          </thead>
          <tbody>
            {open.map((a) => {
              const rec = recurrence[recurrenceKey(a.ruleId, a.object)];
              const cell = diagnosisCell(assistant, rule.investigate, diagnosisOf(diagnoses, a.ruleId, a.object));
              let last: ReactNode = "—";
              if (cell.kind === "open")
                last = (
                  <Button data-slot="open-diagnosis" variant="link" size="xs" onClick={() => onOpenDiagnosis(String(cell.session))}>
                    {t("alerts.diagnosis")}
                  </Button>
                );
              else if (cell.kind === "running") last = <span data-slot="diagnosis-running">{t("alerts.diagnosisRunning")}</span>;
              return (
                <tr key={a.object} data-slot="match-row" data-object={a.object} className="border-t border-border align-top">
                  <td className="max-w-64 py-1 pr-3">
                    <button
                      type="button"
                      data-slot="match-object"
                      className="truncate text-left text-primary underline-offset-2 hover:underline"
                      title={a.object}
                      onClick={() => onOpenIncident(a.ruleId, a.object)}
                    >
                      {a.object}
                    </button>
                  </td>
                  <td data-slot="match-reason" className="py-1 pr-3">
                    {a.reason || "—"}
                  </td>
                  <td data-slot="match-since" className="py-1 pr-3 tabular-nums" title={localDateTime(a.since)}>
                    <ChangeAge at={a.since} />
                  </td>
                  <td data-slot="match-recurrence" className="py-1 pr-3 tabular-nums">
                    {rec ? (
                      <span
                        className="text-status-warn"
                        title={t("alerts.recurrenceTitle", { first: localDateTime(rec.first), count: rec.count })}
                      >
                        {rec.count}×
                      </span>
                    ) : (
                      "—"
                    )}
                  </td>
                  <td data-slot="match-diagnosis" className="py-1">
                    {last}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </section>
  );
}

// Two resizable panes whose limits are pixels; the panel library counts in
// percent of the measured width.
function Split({ left, right }: { left: ReactNode; right: ReactNode }) {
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
  const limits = splitLimits(width);
  return (
    <div ref={box} className="min-h-0 w-full flex-1">
      {width > 0 && (
        <ResizablePanelGroup direction="horizontal">
          <ResizablePanel id="rules" order={1} defaultSize={limits.leftDefault} minSize={limits.leftMin} className="min-w-0">
            {left}
          </ResizablePanel>
          <ResizableHandle withHandle />
          <ResizablePanel id="rule" order={2} minSize={limits.rightMin} className="min-w-0">
            {right}
          </ResizablePanel>
        </ResizablePanelGroup>
      )}
    </div>
  );
}
