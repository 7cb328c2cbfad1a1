// The forwards of the view context in the status bar: a small button with
// their count that opens a panel with the SSH tunnel's state and one row per
// forward, with copy and stop. The list is asked for at once and every 3 s.
import { useEffect, useState } from "react";
import { toast } from "sonner";
import { AlertTriangleIcon, ArrowRightLeftIcon, CheckCircle2Icon, CopyIcon, SquareIcon } from "lucide-react";
import { useT } from "../i18n";
import { cn } from "../lib/utils";
import { errorText } from "../lib/error-toast";
import { Button } from "../components/ui/button";
import { Popover, PopoverContent, PopoverTrigger } from "../components/ui/popover";
import type { PortForwardListProps } from "../app/regions";
import { tunnelStateText } from "../tunnel/logic";
import { useForwardCommands } from "./commands";
import { forwardItems, itemAddress, itemDetail, triggerTone, type ForwardItem, type ForwardStatus } from "./logic";

export const FORWARD_POLL_MS = 3000;

const TONE = { error: "text-status-error", ok: "text-status-ok" } as const;

export function PortForwardList({ contextId, tunnelStatus, tunnelHost }: PortForwardListProps) {
  const { t } = useT();
  const api = useForwardCommands();
  const [items, setItems] = useState<ForwardItem[]>([]);

  // Each answer replaces the list; a failed poll empties it. A stop's answer
  // and a poll may cross: whichever arrives later shows until the next poll.
  useEffect(() => {
    let live = true;
    setItems([]);
    const poll = () =>
      api.list(contextId).then(
        (list) => live && setItems(forwardItems(list as ForwardStatus[])),
        () => live && setItems([]),
      );
    void poll();
    const timer = setInterval(poll, FORWARD_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [api, contextId]);

  // The tunnel counts only with a known state; without one the row is hidden.
  const tunnel = tunnelHost !== null ? tunnelStatus : null;
  if (items.length === 0 && tunnelHost === null) return null;
  const tone = triggerTone(items, tunnel);

  const copy = (item: ForwardItem) => {
    navigator.clipboard.writeText(itemAddress(item)).then(
      () => toast.success(t("forward.copied")),
      (err) => toast.error(errorText(err)),
    );
  };
  const stop = (item: ForwardItem) => {
    api.stop(contextId, item.id).then(
      (list) => setItems(forwardItems(list as ForwardStatus[])),
      (err) => toast.error(errorText(err)),
    );
  };

  return (
    <Popover>
      <PopoverTrigger asChild>
        <Button
          data-slot="forward-list-trigger"
          data-tone={tone ?? "none"}
          variant="ghost"
          size="xs"
          aria-label={t("forward.connections")}
          className="gap-1"
        >
          <ArrowRightLeftIcon className={cn(tone && TONE[tone])} />
          {items.length > 0 && (
            <span data-slot="forward-count" className="rounded-full bg-surface-2 px-1 text-[10px] tabular-nums">
              {items.length}
            </span>
          )}
        </Button>
      </PopoverTrigger>
      <PopoverContent align="end" data-slot="forward-list" className="w-80 p-0 text-xs">
        <div className="border-b border-border px-3 py-2 font-medium">{t("forward.connections")}</div>
        {tunnel !== null && (
          <div
            data-slot="forward-tunnel"
            data-state={tunnel.state}
            className="flex items-start gap-2 border-b border-border px-3 py-2"
          >
            {tunnel.state === "up" ? (
              <CheckCircle2Icon data-tone="ok" className="mt-px size-3.5 shrink-0 text-status-ok" />
            ) : (
              <AlertTriangleIcon data-tone="warn" className="mt-px size-3.5 shrink-0 text-status-warn" />
            )}
            <div className="min-w-0">
              <div>{t("forward.tunnel")}</div>
              <div data-slot="forward-tunnel-state" className="break-words text-muted-foreground">
                {tunnelHost ? `${tunnelHost} · ` : ""}
                {tunnelStateText(tunnel, t)}
              </div>
            </div>
          </div>
        )}
        {items.length === 0 ? (
          <p data-slot="forward-none" className="px-3 py-2 text-muted-foreground">
            {t("forward.none")}
          </p>
        ) : (
          <ul className="max-h-72 overflow-y-auto py-1">
            {items.map((item) => {
              const detail = itemDetail(item, (count) => t("forward.connected", { count }));
              return (
                <li key={item.id} data-slot="forward-item" className="flex items-start gap-2 px-3 py-1.5">
                  <span
                    aria-hidden
                    className={cn(
                      "mt-1.5 size-2 shrink-0 rounded-full",
                      item.error !== null ? "bg-status-error" : "bg-status-ok",
                    )}
                  />
                  <div className="min-w-0 flex-1">
                    <div data-slot="forward-address" className="font-mono">
                      {`${item.bindAddress}:${item.localPort} → ${item.remote}`}
                    </div>
                    {detail !== null && (
                      <div data-slot="forward-detail" className="truncate text-muted-foreground">
                        {detail}
                      </div>
                    )}
                    {item.error !== null && (
                      <div data-slot="forward-error" className="text-status-error">
                        {item.error}
                      </div>
                    )}
                  </div>
                  <Button
                    variant="ghost"
                    size="icon-xs"
                    data-slot="forward-copy"
                    aria-label={t("forward.copy")}
                    title={t("forward.copy")}
                    onClick={() => copy(item)}
                  >
                    <CopyIcon />
                  </Button>
                  <Button
                    variant="ghost"
                    size="icon-xs"
                    data-slot="forward-stop"
                    aria-label={t("forward.stop")}
                    title={t("forward.stop")}
                    onClick={() => stop(item)}
                  >
                    <SquareIcon />
                  </Button>
                </li>
              );
            })}
          </ul>
        )}
      </PopoverContent>
    </Popover>
  );
}
