// The bar at the left edge: one square button per pinned context, in list
// order, and the menu of settings and clusters at the bottom.
import { useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type DragEvent } from "react";
import { MenuIcon, TriangleAlertIcon } from "lucide-react";
import { useT } from "../i18n";
import { cn } from "../lib/utils";
import { Tooltip, TooltipContent, TooltipTrigger } from "../components/ui/tooltip";
import {
  ContextMenu,
  ContextMenuContent,
  ContextMenuItem,
  ContextMenuLabel,
  ContextMenuSeparator,
  ContextMenuTrigger,
} from "../components/ui/context-menu";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "../components/ui/dropdown-menu";
import type { HotbarProps } from "../app/regions";
import type { AlertEvent, ContextEntry } from "../app/types";
import { badgeText, isCritical, openAlertsLabel } from "../alerts/logic";
import { initials, panelEntry, reorderPinned, shownName, statusLook, TONE_CLASS } from "./logic";

const NO_ALERTS: readonly AlertEvent[] = Object.freeze([]);

// The drag's payload type: only buttons of this bar are accepted as drops.
const DRAG_TYPE = "application/x-orvu-context";

export function Hotbar(props: HotbarProps) {
  const { t } = useT();
  const pinned = props.contexts.filter((c) => c.pinned);
  const pinnedIds = pinned.map((c) => c.id);
  const entry = panelEntry(props.contexts);

  const scroller = useRef<HTMLDivElement>(null);
  const [fade, setFade] = useState({ top: false, bottom: false });
  const measure = () => {
    const el = scroller.current;
    if (!el) return;
    const top = el.scrollTop > 0;
    const bottom = el.scrollTop + el.clientHeight < el.scrollHeight - 1;
    setFade((f) => (f.top === top && f.bottom === bottom ? f : { top, bottom }));
  };
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  });

  const drop = (target: string, e: DragEvent) => {
    e.preventDefault();
    const dragged = e.dataTransfer.getData(DRAG_TYPE);
    if (!dragged) return;
    const ids = reorderPinned(pinnedIds, dragged, target);
    if (ids) props.onReorder(ids);
  };

  const mask = [fade.top ? "transparent, black 16px" : "black, black", fade.bottom ? "black calc(100% - 16px), transparent" : "black"].join(", ");
  const maskStyle: CSSProperties = fade.top || fade.bottom ? { maskImage: `linear-gradient(to bottom, ${mask})` } : {};

  return (
    <nav data-slot="hotbar" className="flex h-full w-12 shrink-0 flex-col items-center border-r border-border bg-surface-1 py-2">
      <div
        ref={scroller}
        data-slot="hotbar-scroll"
        data-fade-top={fade.top || undefined}
        data-fade-bottom={fade.bottom || undefined}
        onScroll={measure}
        className="flex min-h-0 w-full flex-1 flex-col items-center gap-2 overflow-y-auto py-1 [scrollbar-width:none]"
        style={maskStyle}
      >
        {pinned.map((c) => (
          <HotbarButton
            key={c.id}
            context={c}
            active={c.id === props.selectedId}
            alerts={props.alerts[c.id] ?? NO_ALERTS}
            onSelect={props.onSelect}
            onShowAlerts={props.onShowAlerts}
            onOpenContextSettings={props.onOpenContextSettings}
            onDrop={drop}
          />
        ))}
      </div>
      <DropdownMenu>
        <Tooltip>
          <TooltipTrigger asChild>
            <DropdownMenuTrigger
              data-slot="hotbar-menu"
              aria-label={t("hotbar.menuTitle")}
              className="mt-2 flex size-9 items-center justify-center rounded-md text-muted-foreground outline-none hover:bg-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring"
            >
              <MenuIcon className="size-5" />
            </DropdownMenuTrigger>
          </TooltipTrigger>
          <TooltipContent side="right">{t("hotbar.menuTitle")}</TooltipContent>
        </Tooltip>
        <DropdownMenuContent side="right" align="end" data-slot="hotbar-menu-content">
          <DropdownMenuItem onSelect={() => props.onAddKubeconfig()}>{t("hotbar.addKubeconfig")}</DropdownMenuItem>
          <DropdownMenuItem data-slot="panel-entry" onSelect={() => props.onToggleContextsPanel()}>
            {t(entry.key, entry.count === undefined ? null : { count: entry.count })}
          </DropdownMenuItem>
          <DropdownMenuSeparator />
          <DropdownMenuItem onSelect={() => props.onOpenSettings()}>
            {t("hotbar.settings")}
            <span className="ml-auto pl-4 text-xs tracking-widest text-muted-foreground">⌘,</span>
          </DropdownMenuItem>
          <DropdownMenuItem onSelect={() => props.onCheckUpdates()}>{t("hotbar.checkUpdates")}</DropdownMenuItem>
        </DropdownMenuContent>
      </DropdownMenu>
    </nav>
  );
}

function HotbarButton({
  context: c,
  active,
  alerts,
  onSelect,
  onShowAlerts,
  onOpenContextSettings,
  onDrop,
}: {
  context: ContextEntry;
  active: boolean;
  alerts: readonly AlertEvent[];
  onSelect(id: string): void;
  onShowAlerts(id: string): void;
  onOpenContextSettings(id: string): void;
  onDrop(target: string, e: DragEvent): void;
}) {
  const { t } = useT();
  const name = shownName(c);
  const look = statusLook(c.status);
  const url = typeof c.clusterUrl === "string" && c.clusterUrl ? c.clusterUrl : null;
  const ref = useRef<HTMLButtonElement>(null);
  const alertCount = alerts.length;
  const alertLabel = openAlertsLabel(alertCount);

  useEffect(() => {
    if (active) ref.current?.scrollIntoView({ block: "nearest" });
  }, [active]);

  return (
    <ContextMenu>
      <Tooltip>
        <ContextMenuTrigger asChild>
          <TooltipTrigger asChild>
            <button
              ref={ref}
              type="button"
              draggable
              data-slot="hotbar-context"
              data-context-id={c.id}
              data-active={active || undefined}
              aria-label={name}
              aria-pressed={active}
              onClick={() => onSelect(c.id)}
              onDragStart={(e) => {
                e.dataTransfer.setData(DRAG_TYPE, c.id);
                e.dataTransfer.effectAllowed = "move";
              }}
              onDragOver={(e) => {
                if (e.dataTransfer.types.includes(DRAG_TYPE)) {
                  e.preventDefault();
                  e.dataTransfer.dropEffect = "move";
                }
              }}
              onDrop={(e) => onDrop(c.id, e)}
              className={cn(
                "relative flex size-9 shrink-0 items-center justify-center rounded-md text-xs font-semibold text-foreground outline-none select-none",
                !c.color && "bg-surface-2",
                active ? "ring-2 ring-primary ring-offset-2 ring-offset-surface-1" : "hover:brightness-110",
              )}
              style={c.color ? { backgroundColor: c.color } : undefined}
            >
              <span data-slot="initials">{initials(name)}</span>
              {c.isProduction && (
                <TriangleAlertIcon
                  data-slot="production"
                  className="absolute -top-1 -left-1 size-3.5 fill-surface-1 text-status-warn"
                />
              )}
              {alertCount > 0 && (
                <span
                  data-slot="alert-badge"
                  data-tone={alerts.some(isCritical) ? "error" : "warn"}
                  className={cn(
                    "absolute -top-1.5 -right-1.5 min-w-4 rounded-full border border-surface-1 px-1 text-center text-[10px] leading-3.5 font-semibold tabular-nums",
                    alerts.some(isCritical) ? "bg-status-error text-white" : "bg-status-warn text-black",
                  )}
                >
                  {badgeText(alertCount)}
                </span>
              )}
              <span
                data-slot="status-dot"
                data-tone={look.tone}
                className={cn(
                  "absolute -right-0.5 -bottom-0.5 size-2.5 rounded-full border-2 border-surface-1",
                  TONE_CLASS[look.tone],
                  look.pulse && "animate-pulse",
                )}
              />
            </button>
          </TooltipTrigger>
        </ContextMenuTrigger>
        <TooltipContent side="right" data-slot="hotbar-tooltip">
          <div className="font-medium">{name}</div>
          <div>{t(look.label)}</div>
          {url && <div className="opacity-80">{url}</div>}
          {alertCount > 0 && <div data-slot="alert-line">{t(alertLabel.key, alertLabel.params)}</div>}
        </TooltipContent>
      </Tooltip>
      <ContextMenuContent data-slot="hotbar-context-menu">
        <ContextMenuLabel>{name}</ContextMenuLabel>
        <ContextMenuSeparator />
        <ContextMenuItem onSelect={() => onShowAlerts(c.id)}>{t("hotbar.alertRules")}</ContextMenuItem>
        <ContextMenuItem onSelect={() => onOpenContextSettings(c.id)}>{t("hotbar.clusterSettings")}</ContextMenuItem>
      </ContextMenuContent>
    </ContextMenu>
  );
}
