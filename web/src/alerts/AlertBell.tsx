// The bell in the status bar: the view context's open alerts, their number on
// the button (red when one is critical), and a popover to acknowledge them
// one by one or all at once and to reach the context's rules.
import { useState } from "react";
import { BellIcon, CheckIcon } from "lucide-react";
import { useT } from "../i18n";
import { cn } from "../lib/utils";
import { Button } from "../components/ui/button";
import { Popover, PopoverContent, PopoverTrigger } from "../components/ui/popover";
import type { AlertBellProps } from "../app/regions";
import { isCritical, SEVERITY_DOT } from "./logic";

export function AlertBell({ alerts, onDismiss, onDismissAll, onManage }: AlertBellProps) {
  const { t } = useT();
  const [open, setOpen] = useState(false);
  const count = alerts.length;
  const critical = alerts.some(isCritical);
  const tone = count === 0 ? "none" : critical ? "error" : "warning";

  return (
    <Popover open={open} onOpenChange={setOpen}>
      <PopoverTrigger asChild>
        <Button
          data-slot="alert-bell"
          data-tone={tone}
          data-count={count}
          variant="ghost"
          size="xs"
          aria-label={t("alerts.aria", { count })}
          className={cn(
            "gap-1",
            tone === "error" && "bg-status-error text-white hover:bg-status-error/90 hover:text-white",
            tone === "warning" && "bg-status-warn text-black hover:bg-status-warn/90 hover:text-black",
          )}
        >
          <BellIcon />
          {count > 0 && (
            <span data-slot="alert-count" className="tabular-nums">
              {count}
            </span>
          )}
        </Button>
      </PopoverTrigger>
      <PopoverContent align="end" data-slot="alert-popover" className="w-96 p-0 text-xs">
        <div className="flex items-center justify-between gap-2 border-b border-border px-3 py-2">
          <span className="text-sm font-medium">{t("alerts.title")}</span>
          {count > 0 && (
            <Button data-slot="acknowledge-all" variant="ghost" size="xs" onClick={onDismissAll}>
              {t("alerts.acknowledgeAll")}
            </Button>
          )}
        </div>
        {count === 0 ? (
          <p data-slot="alerts-none" className="px-3 py-3 text-muted-foreground">
            {t("alerts.noneHint")}
          </p>
        ) : (
          <ul data-slot="alert-list" className="max-h-80 overflow-y-auto py-1">
            {alerts.map((a) => (
              <li
                key={`${a.ruleId} ${a.object}`}
                data-slot="alert-item"
                data-rule-id={a.ruleId}
                data-object={a.object}
                className="flex items-start gap-2 px-3 py-1.5"
              >
                <span
                  data-slot="severity-dot"
                  data-severity={a.severity}
                  aria-hidden
                  className={cn("mt-1 size-2 shrink-0 rounded-full", SEVERITY_DOT[a.severity] ?? SEVERITY_DOT.info)}
                />
                <div className="flex min-w-0 flex-1 flex-col">
                  <span className="font-medium">{a.ruleName}</span>
                  <span data-slot="alert-object" className="truncate text-muted-foreground" title={a.object}>
                    {a.object}
                  </span>
                  {a.reason && <span data-slot="alert-reason">{a.reason}</span>}
                </div>
                <Button
                  data-slot="acknowledge"
                  variant="ghost"
                  size="icon-xs"
                  title={t("alerts.acknowledge")}
                  aria-label={t("alerts.acknowledge")}
                  onClick={() => onDismiss(a.object, a.ruleId)}
                >
                  <CheckIcon />
                </Button>
              </li>
            ))}
          </ul>
        )}
        {onManage && (
          <div className="border-t border-border px-3 py-2">
            <Button
              data-slot="manage-rules"
              variant="ghost"
              size="xs"
              onClick={() => {
                setOpen(false);
                onManage();
              }}
            >
              {t("alerts.manageRules")}
            </Button>
          </div>
        )}
      </PopoverContent>
    </Popover>
  );
}
