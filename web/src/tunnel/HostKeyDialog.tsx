// Watches the tunnels of every context for a host key that waits for the
// user, and shows the first one: host, fingerprint and the way to trust it.
import { useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { AlertTriangleIcon } from "lucide-react";
import { useT } from "../i18n";
import { toastError } from "../lib/error-toast";
import { Button } from "../components/ui/button";
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "../components/ui/dialog";
import type { HostKeyDialogProps } from "../app/regions";
import { useTunnelCommands } from "./commands";
import { trustedKey, type PendingKey } from "./logic";

// How often the tunnels are asked while some context has one.
export const HOST_KEY_POLL_MS = 2000;

export function HostKeyDialog({ contexts, onTrusted }: HostKeyDialogProps) {
  const { t } = useT();
  const api = useTunnelCommands();
  const [shown, setShown] = useState<PendingKey | null>(null);
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  // Keys trusted here that a tunnel may still report until it wakes up.
  const trusted = useRef(new Set<string>());
  // Raised by every trust: a scan begun before it is not believed.
  const generation = useRef(0);

  // The contexts with a tunnel, in list order; the watch restarts whenever
  // this changes.
  const watchKey = JSON.stringify(contexts.filter((c) => c.tunnel).map((c) => [c.id, c.tunnel]));

  useEffect(() => {
    const ids: string[] = JSON.parse(watchKey).map((pair: [string, unknown]) => pair[0]);
    if (ids.length === 0) {
      setShown(null);
      return;
    }
    let live = true;
    let scanning = false;
    const scan = async () => {
      if (scanning) return;
      scanning = true;
      const gen = generation.current;
      const seen = new Set<string>();
      let first: PendingKey | null = null;
      try {
        for (const id of ids) {
          let status;
          try {
            status = await api.tunnelStatus(id);
          } catch {
            continue;
          }
          if (!live) return;
          if (status?.state !== "awaitingHostKey") continue;
          const key = trustedKey(status.host, status.fingerprint);
          seen.add(key);
          if (trusted.current.has(key)) continue;
          first = { contextId: id, host: status.host, fingerprint: status.fingerprint };
          break;
        }
      } finally {
        scanning = false;
      }
      if (!live || gen !== generation.current || busyRef.current) return;
      // A whole scan without the trusted key: its tunnel has moved on.
      if (first === null) for (const key of trusted.current) if (!seen.has(key)) trusted.current.delete(key);
      setShown((cur) =>
        first === null
          ? null
          : cur && cur.contextId === first.contextId && cur.host === first.host && cur.fingerprint === first.fingerprint
            ? cur
            : first,
      );
    };
    void scan();
    const timer = setInterval(() => void scan(), HOST_KEY_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [api, watchKey]);

  const trust = () => {
    if (!shown) return;
    const key = shown;
    busyRef.current = true;
    setBusy(true);
    // The fingerprint shown goes along: a key that changed since is refused.
    api.trustHostKey(key.contextId, key.fingerprint).then(
      () => {
        generation.current++;
        trusted.current.add(trustedKey(key.host, key.fingerprint));
        busyRef.current = false;
        setBusy(false);
        toast.success("Hostkey von " + key.host + " gespeichert");
        setShown(null);
        onTrusted();
      },
      (err) => {
        busyRef.current = false;
        setBusy(false);
        toastError(err);
      },
    );
  };

  return (
    <Dialog open={shown !== null} onOpenChange={(open) => !open && !busy && setShown(null)}>
      {shown && (
        <DialogContent
          data-slot="host-key-dialog"
          data-context-id={shown.contextId}
          className="sm:max-w-md"
          showCloseButton={false}
        >
          <DialogHeader>
            <DialogTitle className="flex items-center gap-2">
              <AlertTriangleIcon className="size-4 shrink-0 text-status-warn" />
              <span data-slot="host-key-title">{t("hostkey.unknownHost", { host: shown.host })}</span>
            </DialogTitle>
            <DialogDescription>{t("hostkey.explain")}</DialogDescription>
          </DialogHeader>
          <div
            data-slot="host-key-fingerprint"
            className="rounded-md border border-border bg-surface-1 px-3 py-2 font-mono text-xs break-all"
          >
            {shown.fingerprint}
          </div>
          <p className="text-xs text-muted-foreground">{t("hostkey.after")}</p>
          <DialogFooter>
            <Button type="button" variant="ghost" data-slot="host-key-cancel" disabled={busy} onClick={() => setShown(null)}>
              {t("common.cancel")}
            </Button>
            <Button type="button" data-slot="host-key-trust" disabled={busy} onClick={trust}>
              {t("hostkey.trust")}
            </Button>
          </DialogFooter>
        </DialogContent>
      )}
    </Dialog>
  );
}
