// The Prometheus part of the context settings dialog: the switch, address,
// route, token and queries of the context's Prometheus, with a test of the
// edited (unsaved) configuration and the trust of an own bastion's host key.
import { useEffect, useState } from "react";
import { ChevronRightIcon } from "lucide-react";
import { useT } from "../i18n";
import type { TunnelConfig } from "../app/types";
import { cn } from "../lib/utils";
import { toastError } from "../lib/error-toast";
import { Button } from "../components/ui/button";
import { Input } from "../components/ui/input";
import { Label } from "../components/ui/label";
import { Switch } from "../components/ui/switch";
import { Collapsible, CollapsibleContent, CollapsibleTrigger } from "../components/ui/collapsible";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "../components/ui/select";
import { TunnelForm } from "../tunnel/TunnelForm";
import { tunnelValue } from "../tunnel/logic";
import {
  QUERY_FIELDS,
  ROUTES,
  canTest,
  chooseRoute,
  probeLine,
  routeHint,
  routeOf,
  runTest,
  type PrometheusCommands,
  type PrometheusConfig,
  type PrometheusProbe,
  type PrometheusRoute,
} from "./prometheus";

// What a Prometheus inside the cluster is usually reached as.
const URL_PLACEHOLDER = "http://prometheus-server.monitoring.svc:9090";

export interface PrometheusSectionProps {
  contextId: string;
  api: PrometheusCommands;
  on: boolean;
  config: PrometheusConfig;
  // The dialog's bastion switch: the cluster route needs it.
  bastionOn: boolean;
  // The own tunnel the context has saved, offered again when the own route
  // is chosen anew.
  savedTunnel: TunnelConfig | null;
  // The aliases of the SSH client configuration, for the own bastion's host.
  aliases: readonly string[];
  // Keeps the form's suggestions inside the dialog's scrolling body.
  collisionBoundary?: Element | null;
  token: string;
  onToggle(on: boolean): void;
  onChange(config: PrometheusConfig): void;
  // A stored token's answer, applied to the configuration as it is then.
  onUsesToken(usesToken: boolean): void;
  onToken(token: string): void;
}

export function PrometheusSection(props: PrometheusSectionProps) {
  const { t } = useT();
  const { on, onToggle } = props;
  return (
    <div className="flex flex-col gap-3" data-slot="prometheus-section">
      <div className="flex items-start justify-between gap-4">
        <div className="flex flex-col gap-1">
          <Label htmlFor="ctx-prometheus">{t("ctx.prometheus")}</Label>
          <p className="text-xs text-muted-foreground">{t("ctx.prometheusHint")}</p>
        </div>
        <Switch id="ctx-prometheus" data-slot="prometheus-switch" checked={on} onCheckedChange={onToggle} />
      </div>
      {on && <PrometheusFields {...props} />}
    </div>
  );
}

function PrometheusFields({
  contextId,
  api,
  config,
  bastionOn,
  savedTunnel,
  aliases,
  collisionBoundary,
  token,
  onChange,
  onUsesToken,
  onToken,
}: PrometheusSectionProps) {
  const { t } = useT();
  const route = routeOf(config);
  const [probe, setProbe] = useState<PrometheusProbe | null>(null);
  const [testing, setTesting] = useState(false);
  const [trusting, setTrusting] = useState(false);

  // Answers that arrive after the section was closed change nothing.
  const [alive] = useState(() => ({ current: true }));
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, [alive]);

  const test = async (c: PrometheusConfig) => {
    setProbe(null);
    setTesting(true);
    const out = await runTest(api, contextId, c, token);
    if (!alive.current) return;
    if (out.usesToken !== null) onUsesToken(out.usesToken);
    setProbe(out.probe);
    setTesting(false);
  };

  const trust = async (fingerprint: string) => {
    setTrusting(true);
    try {
      await api.trustPrometheusHostKey(config, fingerprint);
    } catch (err) {
      if (alive.current) setTrusting(false);
      toastError(err);
      return;
    }
    if (!alive.current) return;
    setTrusting(false);
    await test(config);
  };

  const line = probe ? probeLine(probe) : null;
  return (
    <div className="flex flex-col gap-3" data-slot="prometheus-fields">
      <div className="flex flex-col gap-2">
        <Label htmlFor="ctx-prometheus-url">{t("ctx.prometheusUrl")}</Label>
        <Input
          id="ctx-prometheus-url"
          data-slot="prometheus-url"
          value={config.url}
          placeholder={URL_PLACEHOLDER}
          spellCheck={false}
          onChange={(e) => onChange({ ...config, url: e.target.value })}
        />
      </div>
      <div className="flex flex-col gap-2">
        <Label htmlFor="ctx-prometheus-route">{t("ctx.prometheusRoute")}</Label>
        <Select value={route} onValueChange={(v) => onChange(chooseRoute(config, v as PrometheusRoute, savedTunnel))}>
          <SelectTrigger id="ctx-prometheus-route" data-slot="prometheus-route" className="w-full">
            <SelectValue />
          </SelectTrigger>
          <SelectContent>
            {ROUTES.map((r) => (
              <SelectItem key={r.value} value={r.value} data-route={r.value} disabled={r.value === "cluster" && !bastionOn}>
                {t(r.label)}
              </SelectItem>
            ))}
          </SelectContent>
        </Select>
        <p className="text-xs text-muted-foreground" data-slot="prometheus-route-hint">
          {t(routeHint(route, bastionOn))}
        </p>
      </div>
      {route === "own" && config.tunnel && (
        // The own bastion's tunnel, in the form of the tunnel views; its ids
        // differ from the cluster bastion's form on the same page.
        <div id="prom-bastion" data-slot="prom-bastion" className="rounded-md border border-border p-3">
          <TunnelForm
            value={tunnelValue(config.tunnel)}
            onChange={(tunnel) => onChange({ ...config, tunnel })}
            aliases={aliases}
            collisionBoundary={collisionBoundary}
            idPrefix="prom-bastion"
          />
        </div>
      )}
      <div className="flex flex-col gap-2">
        <Label htmlFor="ctx-prometheus-token">{t("ctx.prometheusToken")}</Label>
        <Input
          id="ctx-prometheus-token"
          data-slot="prometheus-token"
          type="password"
          autoComplete="off"
          value={token}
          placeholder={t(config.usesToken ? "ctx.tokenStored" : "ctx.tokenOptional")}
          onChange={(e) => onToken(e.target.value)}
        />
      </div>
      <Collapsible data-slot="prometheus-queries">
        <CollapsibleTrigger asChild>
          <button type="button" className="group flex items-center gap-1 text-sm font-medium" data-slot="prometheus-queries-toggle">
            <ChevronRightIcon className="size-4 transition-transform group-data-[state=open]:rotate-90" />
            {t("ctx.prometheusQueries")}
          </button>
        </CollapsibleTrigger>
        <CollapsibleContent className="mt-2 flex flex-col gap-3">
          <p className="text-xs text-muted-foreground">{t("ctx.prometheusQueriesHint")}</p>
          {QUERY_FIELDS.map(({ key, label }) => (
            <div key={key} className="flex flex-col gap-1">
              <Label htmlFor={`ctx-query-${key}`} className="text-xs">
                {t(label)}
              </Label>
              <Input
                id={`ctx-query-${key}`}
                data-slot="prometheus-query"
                data-query={key}
                className="font-mono text-xs"
                spellCheck={false}
                value={config.queries[key]}
                onChange={(e) => onChange({ ...config, queries: { ...config.queries, [key]: e.target.value } })}
              />
            </div>
          ))}
        </CollapsibleContent>
      </Collapsible>
      <div className="flex items-start gap-3">
        <Button
          type="button"
          size="sm"
          variant="outline"
          data-slot="prometheus-test"
          disabled={!canTest(config, testing)}
          onClick={() => void test(config)}
        >
          {t(testing ? "ctx.testing" : "ctx.test")}
        </Button>
        {line && (
          <p
            data-slot="prometheus-probe"
            data-tone={line.tone}
            className={cn("pt-1 text-xs break-words", line.tone === "ok" ? "text-status-ok" : "text-status-warn")}
          >
            {"key" in line ? t(line.key, line.params) : line.text}
          </p>
        )}
      </div>
      {probe?.pendingHostKey && (
        <div data-slot="prometheus-hostkey" className="flex flex-col gap-2 rounded-md border border-status-warn/60 p-3 text-xs">
          <p>{t("ctx.hostKeyUnknown", { host: probe.pendingHostKey.host })}</p>
          <code data-slot="fingerprint" className="font-mono break-all">
            {probe.pendingHostKey.fingerprint}
          </code>
          <Button
            type="button"
            size="sm"
            className="self-start"
            data-slot="prometheus-trust"
            disabled={testing || trusting}
            onClick={() => void trust(probe.pendingHostKey!.fingerprint)}
          >
            {t("ctx.trustHostKey")}
          </Button>
        </div>
      )}
    </div>
  );
}
