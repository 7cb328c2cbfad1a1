// The forward dialog and the place that owns it: any view opens it on a Pod
// or Service through useOpenForward; the dialog asks for the object's ports,
// offers them, and starts the forward.
import { createContext, useCallback, useContext, useEffect, useId, useRef, useState, type ReactNode } from "react";
import { toast } from "sonner";
import { useT } from "../i18n";
import { errorText } from "../lib/error-toast";
import { Button } from "../components/ui/button";
import { Input } from "../components/ui/input";
import { Label } from "../components/ui/label";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../components/ui/dialog";
import { useForwardCommands } from "./commands";
import {
  describedKind,
  exposedBind,
  initialRemote,
  startedText,
  startRequest,
  type ForwardTarget,
  type PortSuggestion,
} from "./logic";

type OpenForward = (target: ForwardTarget) => void;

const OpenForwardContext = createContext<OpenForward | null>(null);

// How a view opens the dialog; null outside the provider.
export const useOpenForward = () => useContext(OpenForwardContext);

// Holds the dialog's target and suggestions and draws the dialog.
export function ForwardDialogProvider({ children }: { children: ReactNode }) {
  const api = useForwardCommands();
  const [target, setTarget] = useState<ForwardTarget | null>(null);
  const [suggestions, setSuggestions] = useState<readonly PortSuggestion[]>([]);
  // Only the answer to the latest opening counts.
  const asked = useRef(0);

  const open = useCallback<OpenForward>(
    (next) => {
      const n = ++asked.current;
      setTarget(next);
      setSuggestions([]);
      const gvk = { group: "", version: "v1", kind: next.kind };
      api.ports(next.context, gvk, next.namespace || null, next.name).then(
        (answer) => {
          if (asked.current === n) setSuggestions(answer as PortSuggestion[]);
        },
        () => undefined,
      );
    },
    [api],
  );

  return (
    <OpenForwardContext.Provider value={open}>
      {children}
      <ForwardDialog target={target} suggestions={suggestions} onClose={() => setTarget(null)} />
    </OpenForwardContext.Provider>
  );
}

export function ForwardDialog({
  target,
  suggestions,
  onClose,
}: {
  target: ForwardTarget | null;
  suggestions: readonly PortSuggestion[];
  onClose(): void;
}) {
  const { t } = useT();
  const api = useForwardCommands();
  const [remote, setRemote] = useState("");
  const [local, setLocal] = useState("");
  const [starting, setStarting] = useState(false);
  const [bindAddress, setBindAddress] = useState<string | null>(null);
  const remoteId = useId();
  const localId = useId();

  useEffect(() => {
    setRemote(initialRemote(suggestions));
    setLocal("");
  }, [target, suggestions]);

  // The description names the address forwards are reachable on, as the
  // settings hold it when the dialog opens; unreadable settings leave the
  // loopback text.
  const isOpen = target !== null;
  useEffect(() => {
    if (!isOpen) return;
    let live = true;
    setBindAddress(null);
    api.settings().then(
      (s) => {
        if (live) setBindAddress((s as { forward?: { bindAddress?: string } })?.forward?.bindAddress ?? null);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [isOpen, api]);

  const start = () => {
    if (!target) return;
    setStarting(true);
    api.start(startRequest(target, remote, local)).then(
      (answer) => {
        setStarting(false);
        toast.success(startedText(answer as { localPort: number; remotePort: number }, target));
        onClose();
      },
      (err) => {
        setStarting(false);
        toast.error(errorText(err));
      },
    );
  };

  // The texts keep the last target while the dialog fades out.
  const [shown, setShown] = useState(target);
  if (target !== null && target !== shown) setShown(target);
  const exposed = exposedBind(bindAddress);
  const params: Record<string, string> = shown
    ? { kind: describedKind(shown.kind), name: shown.name, namespace: shown.namespace }
    : {};

  return (
    <Dialog open={isOpen} onOpenChange={(o) => !o && !starting && onClose()}>
      <DialogContent data-slot="forward-dialog" className="sm:max-w-md">
        <DialogHeader>
          <DialogTitle>{t("forward.title")}</DialogTitle>
          <DialogDescription data-slot="forward-description">
            {exposed === null
              ? t("forward.description", params)
              : t("forward.descriptionExposed", { ...params, bindAddress: exposed })}
          </DialogDescription>
          {exposed !== null && (
            <p data-slot="forward-exposed" className="text-xs text-status-warn">
              {t("settings.bindExposed")}
            </p>
          )}
        </DialogHeader>
        <div className="flex flex-col gap-2">
          <Label htmlFor={remoteId}>{t("forward.remotePort")}</Label>
          <Input
            id={remoteId}
            data-slot="forward-remote"
            type="number"
            placeholder="5432"
            value={remote}
            onChange={(e) => setRemote(e.target.value)}
          />
          {suggestions.length > 0 && (
            <div data-slot="forward-offered" className="flex flex-wrap items-center gap-1.5 text-xs">
              <span className="text-muted-foreground">{t("forward.offered")}</span>
              {suggestions.map((s) => (
                <Button
                  key={s.port}
                  type="button"
                  variant="outline"
                  size="sm"
                  data-slot="forward-suggestion"
                  onClick={() => setRemote(String(s.port))}
                >
                  {s.port}
                  {s.name !== null && <span className="text-muted-foreground">· {s.name}</span>}
                </Button>
              ))}
            </div>
          )}
        </div>
        <div className="flex flex-col gap-2">
          <Label htmlFor={localId}>{t("forward.localPort")}</Label>
          <Input
            id={localId}
            data-slot="forward-local"
            type="number"
            placeholder={t("forward.localAuto")}
            value={local}
            onChange={(e) => setLocal(e.target.value)}
          />
          <p className="text-xs text-muted-foreground">{t("forward.localPortHint")}</p>
        </div>
        <DialogFooter>
          <Button variant="outline" disabled={starting} onClick={onClose}>
            {t("common.cancel")}
          </Button>
          <Button data-slot="forward-open" disabled={starting || remote === ""} onClick={start}>
            {t("forward.open")}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
