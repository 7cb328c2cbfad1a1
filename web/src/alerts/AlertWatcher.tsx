// Keeps one alert stream per connected context and the open alerts of each,
// newest first; shows the toasts and system notifications of every batch.
// Draws nothing. A new list of contexts opens new streams for all of them;
// batches of the streams it replaced are ignored.
import { useEffect, useRef, type ReactNode } from "react";
import { toast } from "sonner";
import { useT } from "../i18n";
import { toastError } from "../lib/error-toast";
import type { AlertWatcherProps, AlertsByContext } from "../app/regions";
import type { AlertEvent } from "../app/types";
import { applyBatch, batchToasts, notifySystem, objectLine, withoutAlert } from "./logic";
import { useAlertServices } from "./services";

export function AlertWatcher({ contextIds, onAlerts, onReady }: AlertWatcherProps) {
  const services = useAlertServices();
  const { t } = useT();
  const latest = useRef({ t, onAlerts, services });
  latest.current = { t, onAlerts, services };
  const open = useRef<AlertsByContext>({});

  const publish = (next: AlertsByContext) => {
    open.current = next;
    latest.current.onAlerts(next);
  };

  // The actions of the bell: an acknowledged alert leaves the list at once.
  useEffect(() => {
    const acknowledge = (context: string, ruleId: string, object: string) =>
      void latest.current.services.acknowledge(context, ruleId, object).catch(toastError);
    onReady({
      dismiss(context, ruleId, object) {
        publish({ ...open.current, [context]: withoutAlert(open.current[context] ?? [], ruleId, object) });
        acknowledge(context, ruleId, object);
      },
      dismissAll(context) {
        const all = open.current[context] ?? [];
        publish({ ...open.current, [context]: [] });
        for (const a of all) acknowledge(context, a.ruleId, a.object);
      },
    });
    // Handed over once: the actions read the current state themselves.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const key = contextIds.join(",");
  useEffect(() => {
    const ids = key ? key.split(",") : [];
    // Contexts that are no longer connected have no open alerts.
    const kept: Record<string, readonly AlertEvent[]> = {};
    for (const id of ids) if (open.current[id]) kept[id] = open.current[id];
    if (Object.keys(kept).length !== Object.keys(open.current).length) publish(kept);
    if (!services.connected) return;
    let live = true;
    for (const id of ids) {
      const channel = services.newChannel<unknown>();
      channel.onmessage = (batch) => {
        if (live && Array.isArray(batch)) receive(id, batch as AlertEvent[]);
      };
      services.watch(id, channel).catch((err) => console.error("alerts not subscribed", err));
    }
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [services, key]);

  const receive = (context: string, batch: readonly AlertEvent[]) => {
    publish({ ...open.current, [context]: applyBatch(open.current[context] ?? [], batch) });
    const { t: tr, services: s } = latest.current;
    for (const plan of batchToasts(batch, tr)) {
      const description: ReactNode = <span className="whitespace-pre-line">{plan.description}</span>;
      toast[plan.style](plan.title, { description, duration: plan.durationMs });
    }
    for (const e of batch)
      if (e.phase === "firing")
        notifySystem(s.notifications, e.ruleName, objectLine(e)).catch((err) =>
          console.error("system notification not possible", err),
        );
  };

  return null;
}
