// Every context, grouped by the kubeconfig file it comes from, with the
// toggles for production and pin, and the files that could not be read.
import type { ReactNode } from "react";
import {
  KeyRoundIcon,
  NetworkIcon,
  PinIcon,
  PinOffIcon,
  PlusIcon,
  RefreshCwIcon,
  SettingsIcon,
  ShieldAlertIcon,
  TriangleAlertIcon,
  XIcon,
} from "lucide-react";
import { useT } from "../i18n";
import { cn } from "../lib/utils";
import { Button } from "../components/ui/button";
import { Tooltip, TooltipContent, TooltipTrigger } from "../components/ui/tooltip";
import type { ContextsPanelProps } from "../app/regions";
import type { ContextEntry } from "../app/types";
import { groupBySource, shortenPath, shownName } from "./logic";

function Tip({ text, children }: { text: string; children: ReactNode }) {
  return (
    <Tooltip>
      <TooltipTrigger asChild>{children}</TooltipTrigger>
      <TooltipContent side="bottom">{text}</TooltipContent>
    </Tooltip>
  );
}

export function ContextsPanel(props: ContextsPanelProps) {
  const { t } = useT();
  const { contexts, failures, sources } = props.snapshot;
  const removable = new Set(sources.filter((s) => s.removable).map((s) => s.path));

  return (
    <aside data-slot="contexts-panel" className="flex h-full w-72 shrink-0 flex-col border-r border-border bg-surface-1">
      <header className="flex items-center gap-1 border-b border-border px-3 py-2">
        <h2 className="flex-1 text-sm font-semibold">Contexts</h2>
        <Tip text={t("context.add")}>
          <Button variant="ghost" size="icon-sm" data-slot="panel-add" aria-label={t("context.add")} onClick={() => props.onAddKubeconfig()}>
            <PlusIcon />
          </Button>
        </Tip>
        <Tip text={t("context.reload")}>
          <Button variant="ghost" size="icon-sm" data-slot="panel-reload" aria-label={t("context.reload")} onClick={() => props.onReload()}>
            <RefreshCwIcon />
          </Button>
        </Tip>
      </header>
      <div className="min-h-0 flex-1 overflow-y-auto py-1">
        {contexts.length === 0 ? (
          <div data-slot="panel-empty" className="px-3 py-2 text-xs text-muted-foreground">
            <p>{t("ctx.noneFound")}</p>
            {sources.length > 0 ? (
              sources.map((s) => (
                <p key={s.path} data-slot="searched" className="font-mono break-all">
                  {s.path}
                </p>
              ))
            ) : (
              <p data-slot="searched">{t("context.none")}</p>
            )}
          </div>
        ) : (
          groupBySource(contexts).map((g) => (
            <section key={g.path} data-slot="source-group" data-path={g.path} className="mb-2">
              <div className="flex items-center gap-1 px-3 pt-2 pb-1">
                <Tip text={g.path}>
                  <span data-slot="source-path" className="min-w-0 flex-1 truncate font-mono text-[11px] text-muted-foreground">
                    {shortenPath(g.path)}
                  </span>
                </Tip>
                {removable.has(g.path) && (
                  <Tip text={t("context.remove")}>
                    <Button
                      variant="ghost"
                      size="icon-xs"
                      data-slot="source-remove"
                      aria-label={t("context.remove")}
                      onClick={() => props.onRemoveSource(g.path)}
                    >
                      <XIcon />
                    </Button>
                  </Tip>
                )}
              </div>
              {g.contexts.map((c) => (
                <ContextRow key={c.id} context={c} active={c.id === props.selectedId} {...props} />
              ))}
            </section>
          ))
        )}
      </div>
      {failures.length > 0 && (
        <footer data-slot="panel-failures" className="border-t border-border px-3 py-2 text-xs text-status-warn">
          {failures.map((f) => (
            <Tip key={f.path} text={f.message}>
              <p data-slot="failure" className="flex items-center gap-1.5">
                <TriangleAlertIcon className="size-3.5 shrink-0" />
                <span className="truncate">
                  {shortenPath(f.path)}
                  {/* Fixed in every language. */}
                  {" nicht lesbar"}
                </span>
              </p>
            </Tip>
          ))}
        </footer>
      )}
    </aside>
  );
}

function ContextRow({ context: c, active, ...props }: ContextsPanelProps & { context: ContextEntry; active: boolean }) {
  const { t } = useT();
  const url = typeof c.clusterUrl === "string" && c.clusterUrl ? c.clusterUrl : (c.clusterName ?? "");
  const tunnel = c.tunnel;
  return (
    <div
      data-slot="context-row"
      data-context-id={c.id}
      data-active={active || undefined}
      className={cn("group flex items-center gap-1 px-3 py-0.5", active && "bg-accent")}
    >
      <span
        data-slot="color-dot"
        className={cn("size-2 shrink-0 rounded-full", !c.color && "bg-status-idle")}
        style={c.color ? { backgroundColor: c.color } : undefined}
      />
      <Tip text={url}>
        <button
          type="button"
          data-slot="context-name"
          onClick={() => props.onSelect(c.id)}
          className="min-w-0 flex-1 truncate rounded-sm px-1 py-0.5 text-left text-sm hover:bg-surface-2"
        >
          {shownName(c)}
        </button>
      </Tip>
      {c.usesExecPlugin === true && (
        <Tip text={t("context.execPlugin")}>
          <span data-slot="exec-plugin" className="text-muted-foreground">
            <KeyRoundIcon className="size-3.5" />
          </span>
        </Tip>
      )}
      <Tip text={c.isProduction ? t("cluster.productionOff") : t("cluster.productionOn")}>
        <Button
          variant="ghost"
          size="icon-xs"
          data-slot="toggle-production"
          aria-pressed={c.isProduction}
          aria-label={c.isProduction ? t("cluster.productionOff") : t("cluster.productionOn")}
          className={c.isProduction ? "text-status-warn" : "text-muted-foreground"}
          onClick={() => props.onToggleProduction(c)}
        >
          <ShieldAlertIcon />
        </Button>
      </Tip>
      {tunnel && (
        <Tip text={t("cluster.viaBastion", { user: tunnel.user ?? "", host: tunnel.host })}>
          <span data-slot="bastion" className="text-muted-foreground">
            <NetworkIcon className="size-3.5" />
          </span>
        </Tip>
      )}
      <Tip text={t("cluster.settings")}>
        <Button
          variant="ghost"
          size="icon-xs"
          data-slot="open-settings"
          aria-label={t("cluster.settings")}
          className="text-muted-foreground"
          onClick={() => props.onOpenContextSettings(c.id)}
        >
          <SettingsIcon />
        </Button>
      </Tip>
      <Tip text={c.pinned ? t("cluster.unpin") : t("cluster.pin")}>
        <Button
          variant="ghost"
          size="icon-xs"
          data-slot="toggle-pinned"
          aria-pressed={c.pinned}
          aria-label={c.pinned ? t("cluster.unpin") : t("cluster.pin")}
          className={c.pinned ? "text-primary" : "text-muted-foreground"}
          onClick={() => props.onTogglePinned(c)}
        >
          {c.pinned ? <PinOffIcon /> : <PinIcon />}
        </Button>
      </Tip>
    </div>
  );
}
