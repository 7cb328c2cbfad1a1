// The strip across the top of the main pane: the view context's colour dot
// and name, and at the right the indicators of the update flow, a production
// cluster, port-forwards with the SSH tunnel, alerts and the assistant.
import { useEffect, useState } from "react";
import { BotIcon } from "lucide-react";
import { useT } from "../i18n";
import { Button } from "../components/ui/button";
import { Tooltip, TooltipContent, TooltipTrigger } from "../components/ui/tooltip";
import { cn } from "../lib/utils";
import { useRegions } from "./regions";
import { useServices } from "./services";
import type { AlertEvent, ContextEntry, TunnelStatus } from "./types";

// How often the tunnel's state is asked for while the view context has one.
export const TUNNEL_POLL_MS = 3000;

export interface StatusBarProps {
  context: ContextEntry | null;
  alerts: readonly AlertEvent[];
  onDismissAlert(object: string, ruleId: string): void;
  onDismissAllAlerts(): void;
  onManageAlerts?: () => void;
  onOpenReleaseNotes(version: string): void;
  assistantOpen: boolean;
  onToggleAssistant?: () => void;
}

// Polls "tunnel_status" for a context with a tunnel, at once and then every
// 3 s; a failure counts as no status. A change of context or tunnel stops
// the timer, and answers that arrive after it are dropped.
export function useTunnelStatus(contextId: string | null, tunnel: unknown): TunnelStatus | null {
  const services = useServices();
  const [status, setStatus] = useState<TunnelStatus | null>(null);
  // The tunnel setting as text: a new but equal object does not restart.
  const tunnelKey = tunnel ? JSON.stringify(tunnel) : null;
  useEffect(() => {
    setStatus(null);
    if (contextId === null || tunnelKey === null) return;
    let live = true;
    const poll = () => {
      services.tunnelStatus(contextId).then(
        (s) => {
          if (live) setStatus(s ?? null);
        },
        () => {
          if (live) setStatus(null);
        },
      );
    };
    poll();
    const timer = setInterval(poll, TUNNEL_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [services, contextId, tunnelKey]);
  return status;
}

export function StatusBar(props: StatusBarProps) {
  const { t } = useT();
  const regions = useRegions();
  const { context } = props;
  const tunnelStatus = useTunnelStatus(context?.id ?? null, context?.tunnel ?? null);
  const UpdateBadge = regions.updateBadge;
  const PortForwardList = regions.portForwardList;
  const AlertBell = regions.alertBell;
  const badge = UpdateBadge ? <UpdateBadge onOpenNotes={props.onOpenReleaseNotes} /> : null;

  return (
    <div
      data-slot="status-bar"
      className="flex h-8 shrink-0 items-center gap-2 border-b border-border bg-surface-1 px-3 text-xs"
    >
      {context ? (
        <>
          <span
            data-slot="context-dot"
            aria-hidden
            className={cn("size-2 shrink-0 rounded-full", !context.color && "bg-status-idle")}
            style={context.color ? { backgroundColor: context.color } : undefined}
          />
          <span data-slot="context-name" className="truncate font-medium">
            {context.displayName || context.contextName}
          </span>
        </>
      ) : (
        <span data-slot="no-context" className="text-muted-foreground">
          {t("cluster.none")}
        </span>
      )}
      {/* One place for both cases, so the badge keeps its state when the view
          context comes or goes. */}
      <div className="ml-auto flex items-center gap-2">
        {badge}
        {context && (
          <>
            {context.isProduction && (
              <span
                data-slot="production"
                className="rounded-sm bg-status-warn/15 px-1.5 py-px text-[11px] font-medium text-status-warn"
              >
                {t("cluster.production")}
              </span>
            )}
            {PortForwardList && (
              <PortForwardList
                contextId={context.id}
                tunnelStatus={tunnelStatus}
                tunnelHost={context.tunnel?.host ?? null}
              />
            )}
            {AlertBell && (
              <AlertBell
                alerts={props.alerts}
                onDismiss={props.onDismissAlert}
                onDismissAll={props.onDismissAllAlerts}
                onManage={props.onManageAlerts}
              />
            )}
            {props.onToggleAssistant && (
              <Tooltip>
                <TooltipTrigger asChild>
                  <Button
                    data-slot="assistant-toggle"
                    variant="ghost"
                    size="icon-xs"
                    aria-label={t("agent.toggle")}
                    aria-pressed={props.assistantOpen}
                    className={cn(props.assistantOpen && "text-primary")}
                    onClick={props.onToggleAssistant}
                  >
                    <BotIcon />
                  </Button>
                </TooltipTrigger>
                <TooltipContent>{t("agent.toggle")}</TooltipContent>
              </Tooltip>
            )}
          </>
        )}
      </div>
    </div>
  );
}
