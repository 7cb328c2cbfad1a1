// The status bar's update indicator: nothing while no update is known; once
// "update_status" or the "update-available" event reports one, a small badge
// whose popover offers the release notes, skipping the version, installing
// it and, after an install, restarting into it.
import { useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { ArrowUpCircleIcon } from "lucide-react";
import { tStatic, useT } from "../i18n";
import { Button } from "../components/ui/button";
import { Popover, PopoverContent, PopoverTrigger } from "../components/ui/popover";
import { errorText, toastError } from "../lib/error-toast";
import { CONNECTION_LOST } from "../ipc/transports";
import type { UpdateBadgeProps } from "../app/regions";
import type { UpdateInfo } from "../app/types";
import { useUpdateServices } from "./services";

// One toast for the offer: a repeated announcement replaces it instead of
// stacking a second one.
export const UPDATE_TOAST_ID = "update-available";

type Phase = "idle" | "installing" | "installed";

// An offer needs a version text; anything else counts as no offer.
export function offered(info: UpdateInfo | null | undefined): UpdateInfo | null {
  return info && typeof info.version === "string" && info.version !== "" ? info : null;
}

function sameOffer(a: UpdateInfo | null, b: UpdateInfo): boolean {
  return !!a && a.version === b.version && a.currentVersion === b.currentVersion && (a.notes ?? null) === (b.notes ?? null);
}

export function UpdateBadge({ onOpenNotes }: UpdateBadgeProps) {
  const { t } = useT();
  const services = useUpdateServices();
  const [info, setInfo] = useState<UpdateInfo | null>(null);
  const [open, setOpen] = useState(false);
  const [phase, setPhase] = useState<Phase>("idle");
  const [restarting, setRestarting] = useState(false);
  const mounted = useRef(true);
  const current = useRef<UpdateInfo | null>(null);

  useEffect(() => {
    mounted.current = true;
    let live = true;
    let unlisten: (() => unknown) | null = null;
    // An event is newer than the status answer, whichever arrives first.
    let announced = false;
    services.status().then(
      (s) => {
        if (!live || announced) return;
        current.current = offered(s);
        setInfo(current.current);
      },
      () => {},
    );
    services
      .onUpdateAvailable((payload) => {
        if (!live) return;
        announced = true;
        const next = offered(payload);
        const known = current.current;
        current.current = next;
        setInfo(next);
        // Only news raises the toast: a manual check announces an unchanged
        // offer again, and its own toast already says so.
        if (next && !sameOffer(known, next)) {
          toast(tStatic("update.toast", { version: next.version }), {
            id: UPDATE_TOAST_ID,
            duration: Infinity,
            action: { label: tStatic("update.install"), onClick: () => setOpen(true) },
          });
        } else if (!next) {
          toast.dismiss(UPDATE_TOAST_ID);
        }
      })
      .then(
        (fn) => {
          if (live) unlisten = fn;
          else void fn();
        },
        () => {},
      );
    return () => {
      live = false;
      mounted.current = false;
      void unlisten?.();
    };
  }, [services]);

  // An install belongs to the version it installed.
  const version = info?.version ?? null;
  const installedFor = useRef<string | null>(null);
  useEffect(() => {
    if (phase !== "idle" && version !== installedFor.current) setPhase("idle");
  }, [version, phase]);

  if (!info) return null;

  const install = () => {
    setPhase("installing");
    installedFor.current = info.version;
    services.install().then(
      () => {
        if (mounted.current) setPhase("installed");
      },
      (err) => {
        if (mounted.current) setPhase("idle");
        toastError(err);
      },
    );
  };
  const dismiss = () => {
    services.dismiss().then(() => {
      if (!mounted.current) return;
      current.current = null;
      setInfo(null);
      setOpen(false);
      toast.dismiss(UPDATE_TOAST_ID);
    }, toastError);
  };
  const restartNow = () => {
    // A restart that works answers nothing: the connection ends and the page
    // loads afresh from the new program. Only a refusal is worth a toast.
    setRestarting(true);
    services.relaunch().catch((err) => {
      if (errorText(err) === CONNECTION_LOST) return;
      if (mounted.current) setRestarting(false);
      toastError(err);
    });
  };
  const openNotes = () => {
    setOpen(false);
    onOpenNotes(info.version);
  };
  const hasNotes = typeof info.notes === "string" && info.notes.trim() !== "";

  return (
    <Popover open={open} onOpenChange={setOpen}>
      <PopoverTrigger asChild>
        <Button
          data-slot="update-badge"
          data-phase={phase}
          variant="secondary"
          size="xs"
          className="rounded-full bg-primary/15 text-primary hover:bg-primary/25"
        >
          <ArrowUpCircleIcon />
          {t("update.badge", { version: info.version })}
        </Button>
      </PopoverTrigger>
      <PopoverContent data-slot="update-popover" align="end" className="w-80 space-y-2 text-sm">
        <div data-slot="update-offered" className="font-medium">
          {t("update.available", { version: info.version })}
        </div>
        {info.currentVersion && (
          <div data-slot="update-running" className="text-xs text-muted-foreground">
            {t("update.pending", { version: info.currentVersion })}
          </div>
        )}
        {hasNotes && (
          <Button data-slot="update-notes" variant="link" size="xs" className="h-auto px-0" onClick={openNotes}>
            {t("update.whatsNew")}
          </Button>
        )}
        <p data-slot="update-hint" className="text-xs text-muted-foreground">
          {phase === "installed" ? t("update.installed", { version: info.version }) : t("update.readyHint")}
        </p>
        <div className="flex justify-end gap-2 pt-1">
          {phase === "installed" ? (
            <>
              <Button data-slot="update-later" variant="outline" size="sm" onClick={() => setOpen(false)}>
                {t("update.later")}
              </Button>
              <Button data-slot="update-restart" size="sm" disabled={restarting} onClick={restartNow}>
                {t("update.restartNow")}
              </Button>
            </>
          ) : (
            <>
              <Button
                data-slot="update-dismiss"
                variant="outline"
                size="sm"
                disabled={phase === "installing"}
                onClick={dismiss}
              >
                {t("update.dismiss")}
              </Button>
              <Button data-slot="update-install" size="sm" disabled={phase === "installing"} onClick={install}>
                {phase === "installing" ? t("update.installing") : t("update.install")}
              </Button>
            </>
          )}
        </div>
      </PopoverContent>
    </Popover>
  );
}
