// The editor of one alert rule. Every change hands the whole rule to
// `onChange` at once; the alerts tab saves it. Text fields keep what the user
// typed as long as it still reads as the stored value, so a trailing comma or
// a cleared number stays in the field while the rule holds its meaning.
import { useState, type ComponentProps } from "react";
import { BellIcon, Trash2Icon } from "lucide-react";
import { useT } from "../i18n";
import { cn } from "../lib/utils";
import { Button } from "../components/ui/button";
import { Input } from "../components/ui/input";
import { Label } from "../components/ui/label";
import { Switch } from "../components/ui/switch";
import { Select, SelectContent, SelectGroup, SelectItem, SelectLabel, SelectTrigger, SelectValue } from "../components/ui/select";
import { kindKey, ResourceCatalog } from "../catalog/catalog";
import { useAssistantEnabled } from "../app/providers";
import type { Gvk } from "../app/types";
import { SEVERITY_TEXT } from "./logic";
import {
  joinWords,
  namespaceOrNull,
  numberOr0,
  predicateOf,
  splitWords,
  thresholdShown,
  thresholdStored,
  wholeOr,
  type AlertRule,
  type Predicate,
  type RowStatus,
  type Severity,
  type Source,
} from "./rules";

export interface RuleEditorProps {
  rule: AlertRule;
  // The reason the rule cannot check right now, when it cannot.
  stalled?: string;
  onChange(rule: AlertRule): void;
  onRemove(): void;
}

const sameValue = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

// A text field over a stored value: shows the user's own text while it reads
// as the stored value, else the stored value's text.
function DraftInput<T>({
  value,
  format,
  parse,
  onCommit,
  ...rest
}: { value: T; format(v: T): string; parse(text: string): T; onCommit(v: T): void } & Omit<
  ComponentProps<typeof Input>,
  "value" | "onChange"
>) {
  const [draft, setDraft] = useState<string | null>(null);
  const text = draft !== null && sameValue(parse(draft), value) ? draft : format(value);
  return (
    <Input
      {...rest}
      value={text}
      onChange={(e) => {
        setDraft(e.target.value);
        onCommit(parse(e.target.value));
      }}
    />
  );
}

const wholeField = (fallback: number) => ({
  format: (v: number) => String(v),
  parse: (text: string) => wholeOr(text, fallback),
});

function Pick<V extends string>({
  value,
  onChange,
  items,
  slot,
  className,
}: {
  value: V;
  onChange(v: V): void;
  items: readonly (readonly [V, string])[];
  slot: string;
  className?: string;
}) {
  return (
    <Select value={value} onValueChange={(v) => onChange(v as V)}>
      <SelectTrigger data-slot={slot} size="sm" className={cn("h-7 text-xs", className)}>
        <SelectValue />
      </SelectTrigger>
      <SelectContent>
        {items.map(([v, label]) => (
          <SelectItem key={v} value={v} data-value={v}>
            {label}
          </SelectItem>
        ))}
      </SelectContent>
    </Select>
  );
}

export function RuleEditor({ rule, stalled, onChange, onRemove }: RuleEditorProps) {
  const { t } = useT();
  const assistant = useAssistantEnabled();
  const set = (change: Partial<AlertRule>) => onChange({ ...rule, ...change });
  const setSource = (source: Source) => set({ source });

  return (
    <div
      data-slot="rule-editor"
      data-rule-id={rule.id}
      data-stalled={stalled !== undefined || undefined}
      className={cn("flex flex-col gap-3 rounded-md border border-border p-3 text-xs", stalled !== undefined && "border-status-warn")}
    >
      <div className="flex items-center gap-2">
        <BellIcon data-slot="severity-icon" data-severity={rule.severity} className={cn("size-4 shrink-0", SEVERITY_TEXT[rule.severity])} />
        <Input
          data-slot="rule-name"
          aria-label={t("common.name")}
          value={rule.name}
          onChange={(e) => set({ name: e.target.value })}
          className="h-7 flex-1 text-sm font-medium"
        />
        <Switch data-slot="rule-enabled" checked={rule.enabled} onCheckedChange={(enabled) => set({ enabled })} />
        <Button
          data-slot="remove-rule"
          variant="ghost"
          size="icon-sm"
          title={t("alerts.removeRule")}
          aria-label={t("alerts.removeRule")}
          onClick={onRemove}
        >
          <Trash2Icon />
        </Button>
      </div>

      {assistant && (
        <div className="flex items-start justify-between gap-4">
          <div className="flex flex-col gap-1">
            <Label htmlFor={`investigate-${rule.id}`}>{t("alerts.investigate")}</Label>
            <p className="text-muted-foreground">{t("alerts.investigateHint")}</p>
          </div>
          <Switch
            id={`investigate-${rule.id}`}
            data-slot="rule-investigate"
            checked={rule.investigate}
            onCheckedChange={(investigate) => set({ investigate })}
          />
        </div>
      )}

      {stalled !== undefined && (
        <p data-slot="rule-stalled" className="rounded-sm bg-status-warn/15 px-2 py-1 text-status-warn">
          {t("alerts.stalled", { reason: stalled })}
        </p>
      )}

      <SourceEditor source={rule.source} onChange={setSource} />

      <div className="flex flex-wrap items-center gap-2 border-t border-border pt-3">
        <Label title={t("alerts.forSecondsTitle")}>{t("alerts.forSeconds")}</Label>
        <DraftInput
          data-slot="rule-for"
          className="h-7 w-20 text-xs"
          inputMode="numeric"
          title={t("alerts.forSecondsTitle")}
          value={rule.forSeconds}
          {...wholeField(0)}
          onCommit={(forSeconds) => set({ forSeconds })}
        />
        <span>s</span>
        <Label title={t("alerts.cooldownTitle")} className="ml-2">
          {t("alerts.cooldown")}
        </Label>
        <DraftInput
          data-slot="rule-cooldown"
          className="h-7 w-20 text-xs"
          inputMode="numeric"
          title={t("alerts.cooldownTitle")}
          value={rule.cooldownSeconds}
          {...wholeField(60)}
          onCommit={(cooldownSeconds) => set({ cooldownSeconds })}
        />
        <span>s</span>
        <Pick<Severity>
          slot="rule-severity"
          className="ml-auto w-28"
          value={rule.severity}
          onChange={(severity) => set({ severity })}
          items={[
            ["info", t("severity.info")],
            ["warning", t("severity.warning")],
            ["critical", t("severity.critical")],
          ]}
        />
      </div>
    </div>
  );
}

function SourceEditor({ source, onChange }: { source: Source; onChange(s: Source): void }) {
  switch (source.source) {
    case "resources":
      return <ResourcesEditor source={source} onChange={onChange} />;
    case "logs":
      return <LogsEditor source={source} onChange={onChange} />;
    case "metrics":
      return <MetricsEditor source={source} onChange={onChange} />;
  }
}

function KindPicker({ gvk, onChange }: { gvk: Gvk; onChange(gvk: Gvk): void }) {
  const { t } = useT();
  const current = kindKey(gvk);
  const known = ResourceCatalog.some((g) => g.entries.some((e) => kindKey(e.gvk) === current));
  return (
    <Select
      value={current}
      onValueChange={(key) => {
        for (const g of ResourceCatalog)
          for (const e of g.entries) if (kindKey(e.gvk) === key) return onChange({ ...e.gvk });
      }}
    >
      <SelectTrigger data-slot="rule-kind" size="sm" className="h-7 w-48 text-xs">
        <SelectValue />
      </SelectTrigger>
      <SelectContent>
        {/* A stored kind outside the catalogue stays shown as it is. */}
        {!known && (
          <SelectItem value={current} data-value={current}>
            {gvk.kind}
          </SelectItem>
        )}
        {ResourceCatalog.map((g) => (
          <SelectGroup key={g.label}>
            <SelectLabel>{g.labelKey ? t(g.labelKey) : g.label}</SelectLabel>
            {g.entries.map((e) => (
              <SelectItem key={kindKey(e.gvk)} value={kindKey(e.gvk)} data-value={kindKey(e.gvk)}>
                {e.label}
              </SelectItem>
            ))}
          </SelectGroup>
        ))}
      </SelectContent>
    </Select>
  );
}

function ResourcesEditor({ source, onChange }: { source: Extract<Source, { source: "resources" }>; onChange(s: Source): void }) {
  const { t } = useT();
  const p = source.predicate;
  const setPredicate = (predicate: Predicate) => onChange({ ...source, predicate });
  return (
    <div className="flex flex-col gap-2" data-slot="source-resources">
      <KindPicker gvk={source.gvk} onChange={(gvk) => onChange({ ...source, gvk })} />
      <div className="flex flex-wrap items-center gap-2">
        <Label>{t("alerts.condition")}</Label>
        <Pick<Predicate["kind"]>
          slot="rule-predicate"
          className="w-40"
          value={p.kind}
          onChange={(kind) => setPredicate(predicateOf(kind))}
          items={[
            ["statusIs", t("alerts.statusIs")],
            ["reasonContains", t("alerts.reasonContains")],
            ["columnAbove", t("alerts.columnAbove")],
          ]}
        />
        {p.kind === "statusIs" && (
          <Pick<RowStatus>
            slot="rule-status"
            className="w-36"
            value={p.status}
            onChange={(status) => setPredicate({ ...p, status })}
            items={[
              ["error", t("status.error")],
              ["warning", t("severity.warning")],
              ["unknown", t("status.unknown")],
              ["ok", t("status.ok")],
            ]}
          />
        )}
        {p.kind === "reasonContains" && (
          <Input
            data-slot="rule-reason"
            className="h-7 w-48 text-xs"
            placeholder={t("alerts.reasonPlaceholder")}
            value={p.text}
            onChange={(e) => setPredicate({ ...p, text: e.target.value })}
          />
        )}
        {p.kind === "columnAbove" && (
          <>
            <Input
              data-slot="rule-column"
              className="h-7 w-32 text-xs"
              placeholder={t("alerts.columnPlaceholder")}
              value={p.column}
              onChange={(e) => setPredicate({ ...p, column: e.target.value })}
            />
            <span>&gt;</span>
            <DraftInput
              data-slot="rule-value"
              className="h-7 w-20 text-xs"
              inputMode="decimal"
              value={p.value}
              format={String}
              parse={numberOr0}
              onCommit={(value) => setPredicate({ ...p, value })}
            />
          </>
        )}
      </div>
    </div>
  );
}

function LogsEditor({ source, onChange }: { source: Extract<Source, { source: "logs" }>; onChange(s: Source): void }) {
  const { t } = useT();
  const c = source.condition;
  return (
    <div className="flex flex-col gap-2" data-slot="source-logs">
      <div className="flex flex-wrap items-center gap-2">
        <Label>{t("common.namespace")}</Label>
        <Input
          data-slot="rule-namespace"
          className="h-7 w-40 text-xs"
          placeholder="default"
          value={source.namespace}
          onChange={(e) => onChange({ ...source, namespace: e.target.value })}
        />
        <Label>{t("alerts.targetPods")}</Label>
        <Input
          data-slot="rule-pods"
          className="h-7 w-40 text-xs"
          placeholder={t("common.all")}
          title={t("alerts.podPrefixTitle")}
          value={source.podPrefix}
          onChange={(e) => onChange({ ...source, podPrefix: e.target.value })}
        />
      </div>
      <div className="flex flex-wrap items-center gap-2">
        <Label>{t("alerts.contains")}</Label>
        <DraftInput
          data-slot="rule-words"
          className="h-7 w-56 text-xs"
          placeholder={t("alerts.logPlaceholder")}
          value={c.contains}
          format={joinWords}
          parse={splitWords}
          onCommit={(contains) => onChange({ ...source, condition: { ...c, contains } })}
        />
        <DraftInput
          data-slot="rule-min-hits"
          className="h-7 w-16 text-xs"
          inputMode="numeric"
          value={c.minHits}
          {...wholeField(1)}
          onCommit={(minHits) => onChange({ ...source, condition: { ...c, minHits } })}
        />
        <span>{t("alerts.timesIn")}</span>
        <DraftInput
          data-slot="rule-window"
          className="h-7 w-16 text-xs"
          inputMode="numeric"
          value={c.windowSeconds}
          {...wholeField(60)}
          onCommit={(windowSeconds) => onChange({ ...source, condition: { ...c, windowSeconds } })}
        />
        <span>s</span>
      </div>
    </div>
  );
}

function MetricsEditor({ source, onChange }: { source: Extract<Source, { source: "metrics" }>; onChange(s: Source): void }) {
  const { t } = useT();
  const memory = source.measure === "memory";
  return (
    <div className="flex flex-wrap items-center gap-2" data-slot="source-metrics">
      <Pick<"pod" | "node">
        slot="rule-target"
        className="w-28"
        value={source.target}
        onChange={(target) => onChange({ ...source, target })}
        items={[
          ["pod", t("alerts.targetPods")],
          ["node", t("alerts.targetNodes")],
        ]}
      />
      <Pick<"cpu" | "memory">
        slot="rule-measure"
        className="w-28"
        value={source.measure}
        onChange={(measure) => onChange({ ...source, measure })}
        items={[
          ["memory", t("common.memory")],
          ["cpu", "CPU"],
        ]}
      />
      <span>{t("alerts.above")}</span>
      <DraftInput
        data-slot="rule-above"
        className="h-7 w-24 text-xs"
        inputMode="decimal"
        value={source.above}
        format={(v) => thresholdShown(source.measure, v)}
        parse={(text) => thresholdStored(source.measure, text)}
        onCommit={(above) => onChange({ ...source, above })}
      />
      <span>{memory ? "MiB" : "m"}</span>
      {source.target === "pod" && (
        <>
          <Label className="ml-2">{t("common.namespace")}</Label>
          <DraftInput
            data-slot="rule-namespace"
            className="h-7 w-40 text-xs"
            placeholder={t("common.all")}
            value={source.namespace}
            format={(v) => v ?? ""}
            parse={namespaceOrNull}
            onCommit={(namespace) => onChange({ ...source, namespace })}
          />
        </>
      )}
    </div>
  );
}
