// Edits one context's metadata: the shown name, the colour, the production
// mark, the SSH tunnel and the Prometheus access, with the way to its alert rules.
import { createContext, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { useT } from "../i18n";
import { cn } from "../lib/utils";
import { commands } from "../ipc";
import { toastError } from "../lib/error-toast";
import { Button } from "../components/ui/button";
import { Input } from "../components/ui/input";
import { Label } from "../components/ui/label";
import { Switch } from "../components/ui/switch";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../components/ui/dialog";
import type { ContextSettingsDialogProps } from "../app/regions";
import type { ContextEntry } from "../app/types";
import { useTunnelCommands } from "../tunnel/commands";
import { BastionSection } from "./BastionSection";
import { bastionBlocksSave, formOf, saveForm, shownName, SWATCHES, type ContextForm, type MetaCommands } from "./logic";
import { ownTunnelIncomplete, prometheusOf } from "./prometheus";
import { PrometheusSection } from "./PrometheusSection";

// Where the dialog sends its changes: the page's commands, unless a
// surrounding provider hands it others (the component harness does).
const MetaCommandsContext = createContext<MetaCommands>(commands.contexts);
export function MetaCommandsProvider({ value, children }: { value: MetaCommands; children?: ReactNode }) {
  return <MetaCommandsContext.Provider value={value}>{children}</MetaCommandsContext.Provider>;
}

// The entry's values the form shows: a change of them (not of the status,
// which ticks while the dialog is open) puts the entry's values back.
const formKey = (c: ContextEntry | null) => (c ? JSON.stringify([c.id, formOf(c)]) : "");

export function ContextSettingsDialog({ context, onClose, onSaved, onOpenAlerts }: ContextSettingsDialogProps) {
  const key = formKey(context);
  const open = context !== null;
  // The aliases of the SSH client configuration, asked once per opening;
  // none when that fails.
  const tunnelApi = useTunnelCommands();
  const [aliases, setAliases] = useState<string[]>([]);
  useEffect(() => {
    if (!open) return;
    let live = true;
    setAliases([]);
    tunnelApi.aliases().then(
      (list) => live && setAliases(Array.isArray(list) ? list.filter((a): a is string => typeof a === "string") : []),
      () => live && setAliases([]),
    );
    return () => {
      live = false;
    };
  }, [open, tunnelApi]);
  return (
    <Dialog open={open} onOpenChange={(o) => !o && onClose()}>
      {context && (
        <SettingsBody
          key={key}
          context={context}
          aliases={aliases}
          onClose={onClose}
          onSaved={onSaved}
          onOpenAlerts={onOpenAlerts}
        />
      )}
    </Dialog>
  );
}

function SettingsBody({
  context: c,
  aliases,
  onClose,
  onSaved,
  onOpenAlerts,
}: Omit<ContextSettingsDialogProps, "context"> & { context: ContextEntry; aliases: readonly string[] }) {
  const { t } = useT();
  const api = useContext(MetaCommandsContext);
  const [form, setForm] = useState<ContextForm>(() => formOf(c));
  const [saving, setSaving] = useState(false);
  // The typed Prometheus token: never filled from what is stored.
  const [token, setToken] = useState("");
  const set = (patch: Partial<ContextForm>) => setForm((f) => ({ ...f, ...patch }));
  const [body, setBody] = useState<HTMLDivElement | null>(null);

  // Whether the chosen key file needs a passphrase; only the answer for the
  // latest choice counts, and a failed question counts as no. A new choice
  // drops what was typed for the one before.
  const [needsPassphrase, setNeedsPassphrase] = useState(false);
  const keyQuestion = useRef(0);
  const keyChosen = (path: string | null) => {
    const n = ++keyQuestion.current;
    set({ passphrase: "" });
    setNeedsPassphrase(false);
    if (path === null) return;
    api.sshKeyNeedsPassphrase(path).then(
      (needs) => n === keyQuestion.current && setNeedsPassphrase(needs === true),
      () => n === keyQuestion.current && setNeedsPassphrase(false),
    );
  };

  // A dialog taken down while saving no longer touches its state.
  const [alive] = useState(() => ({ current: true }));
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, [alive]);

  const save = () => {
    setSaving(true);
    saveForm(api, c.id, form, token).then(
      () => {
        if (alive.current) setSaving(false);
        onSaved();
        onClose();
      },
      (err) => {
        if (alive.current) setSaving(false);
        toastError(err);
      },
    );
  };

  const source = typeof c.sourceFile === "string" ? c.sourceFile : "";
  return (
    <DialogContent data-slot="context-settings" className="sm:max-w-md">
      <DialogHeader>
        <DialogTitle>{shownName(c)}</DialogTitle>
        <DialogDescription data-slot="source-file" className="font-mono text-xs break-all">
          {source}
        </DialogDescription>
      </DialogHeader>
      <div
        ref={setBody}
        className="-mx-6 flex max-h-[60vh] flex-col gap-5 overflow-y-auto px-6"
        data-slot="context-settings-body"
      >
        <div className="flex flex-col gap-2">
          <Label htmlFor="ctx-display-name">{t("ctx.displayName")}</Label>
          <Input
            id="ctx-display-name"
            data-slot="display-name"
            value={form.displayName}
            placeholder={c.contextName}
            onChange={(e) => set({ displayName: e.target.value })}
          />
        </div>
        <div className="flex flex-col gap-2">
          <Label>{t("ctx.color")}</Label>
          <div className="flex flex-wrap items-center gap-2" data-slot="swatches">
            {SWATCHES.map((hex) => (
              <button
                key={hex}
                type="button"
                data-slot="swatch"
                data-color={hex}
                aria-label={"Farbe " + hex}
                aria-pressed={form.color === hex}
                onClick={() => set({ color: hex })}
                className={cn(
                  "size-6 rounded-full outline-none focus-visible:ring-2 focus-visible:ring-ring",
                  form.color === hex && "ring-2 ring-foreground ring-offset-2 ring-offset-background",
                )}
                style={{ backgroundColor: hex }}
              />
            ))}
            <Button
              type="button"
              size="xs"
              variant={form.color === null ? "secondary" : "ghost"}
              data-slot="no-color"
              aria-pressed={form.color === null}
              onClick={() => set({ color: null })}
            >
              keine
            </Button>
          </div>
        </div>
        <div className="flex items-start justify-between gap-4">
          <div className="flex flex-col gap-1">
            <Label htmlFor="ctx-production">{t("ctx.production")}</Label>
            <p className="text-xs text-muted-foreground">{t("ctx.productionHint")}</p>
          </div>
          <Switch
            id="ctx-production"
            data-slot="production-switch"
            checked={form.isProduction}
            onCheckedChange={(on) => set({ isProduction: on })}
          />
        </div>
        <div className="flex items-start justify-between gap-4">
          <div className="flex flex-col gap-1">
            <Label>{t("ctx.alerts")}</Label>
            <p className="text-xs text-muted-foreground">{t("ctx.alertsHint")}</p>
          </div>
          <Button
            type="button"
            size="sm"
            variant="outline"
            data-slot="rules"
            onClick={() => {
              onOpenAlerts(c.id);
              onClose();
            }}
          >
            {t("ctx.rulesButton")}
          </Button>
        </div>
        <BastionSection
          form={form}
          set={set}
          aliases={aliases}
          needsPassphrase={needsPassphrase}
          onKeyChosen={keyChosen}
          collisionBoundary={body}
        />
        <PrometheusSection
          contextId={c.id}
          api={api}
          on={form.prometheusOn}
          config={form.prometheus}
          bastionOn={form.bastion}
          savedTunnel={prometheusOf(c.prometheus)?.tunnel ?? null}
          aliases={aliases}
          collisionBoundary={body}
          token={token}
          onToggle={(on) => set({ prometheusOn: on })}
          onChange={(prometheus) => set({ prometheus })}
          onUsesToken={(usesToken) => setForm((f) => ({ ...f, prometheus: { ...f.prometheus, usesToken } }))}
          onToken={setToken}
        />
      </div>
      <DialogFooter>
        <Button type="button" variant="ghost" data-slot="cancel" disabled={saving} onClick={onClose}>
          {t("common.cancel")}
        </Button>
        <Button
          type="button"
          data-slot="save"
          disabled={saving || bastionBlocksSave(form, needsPassphrase) || ownTunnelIncomplete(form.prometheusOn, form.prometheus)}
          onClick={save}
        >
          {t("common.save")}
        </Button>
      </DialogFooter>
    </DialogContent>
  );
}
