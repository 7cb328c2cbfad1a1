// The settings that apply to every cluster: language, tray, start at login,
// the assistant switch and its safety limits, the port-forward defaults and
// the update check. Every control writes at once; there is no save step.
import { createContext, useContext, useEffect, useId, useState, type ReactNode } from "react";
import { ArrowRightLeftIcon, BotIcon, DownloadIcon, SettingsIcon, ShieldIcon, type LucideIcon } from "lucide-react";
import { useT, type Lang } from "../i18n";
import { cn } from "../lib/utils";
import { commands } from "../ipc";
import { toastError } from "../lib/error-toast";
import { Input } from "../components/ui/input";
import { Label } from "../components/ui/label";
import { Switch } from "../components/ui/switch";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "../components/ui/select";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "../components/ui/dialog";
import type { SettingsDialogProps } from "../app/regions";
import { bindExposed, bindToStore, budgetFromText, LOCAL_BIND, stepsFromText } from "./logic";

interface Safety {
  readToolsAuto: boolean;
  execInPodEnabled: boolean;
  redactSecrets: boolean;
  tokenBudget: number;
  maxIterations: number;
}
interface Llm {
  providers: Record<string, unknown>;
  roles: unknown;
  safety: Safety;
  [field: string]: unknown;
}
interface Forward {
  bindAddress: string;
  closeWhenPodGone: boolean;
}
interface Updater {
  checkOnStart: boolean;
  [field: string]: unknown;
}
interface Snapshot {
  language: Lang;
  tray: boolean;
  assistant: boolean;
  llm: Llm;
  forward: Forward;
  updater: Updater;
  withCredentials: string[];
  [field: string]: unknown;
}

type SettingsCommands = typeof commands.settings;

// Where the dialog sends its calls: the page's commands, unless a
// surrounding provider hands it others (the component harness does).
const SettingsCommandsContext = createContext<SettingsCommands>(commands.settings);
export function SettingsCommandsProvider({ value, children }: { value: SettingsCommands; children?: ReactNode }) {
  return <SettingsCommandsContext.Provider value={value}>{children}</SettingsCommandsContext.Provider>;
}

type Section = "general" | "assistant" | "safety" | "forward" | "updates";
const SECTIONS: readonly { key: Section; icon: LucideIcon }[] = [
  { key: "general", icon: SettingsIcon },
  { key: "assistant", icon: BotIcon },
  { key: "safety", icon: ShieldIcon },
  { key: "forward", icon: ArrowRightLeftIcon },
  { key: "updates", icon: DownloadIcon },
];

// Shown in German in both languages.
const EXEC_IN_POD_HINT =
  "Der Assistent darf einzelne Kommandos in Containern ausführen — für das, was nur von innen zu sehen ist. Lesende (cat, ls, ps, nginx -T …) laufen dabei ohne Rückfrage; alles andere und jeder Zugriff auf einen Secret-Mount wird dir vorgelegt. Standardmäßig aus.";
const REDACT_HINT =
  "Werte erscheinen als <redacted:sha256:…>. Das Modell kann so vergleichen, ob sich etwas geändert hat, ohne den Inhalt zu sehen. Ausgeschaltet gehen Secret-Werte im Klartext an den Anbieter — vertretbar bei einem lokalen Modell, sonst nicht.";
const CHECK_ON_START_HINT =
  "Fragt einen Server nach einer neueren Fassung. Abschaltbar, weil das bei einem Werkzeug mit Cluster-Zugang eine bewusste Entscheidung sein sollte — und weil manche Umgebungen Selbstaktualisierung nicht erlauben.";

// The component stays mounted for the window's lifetime, so the section last
// used is still current when the dialog opens again.
export function SettingsDialog({ open, onClose, onLanguageChange, onAssistantChange }: SettingsDialogProps) {
  const { t } = useT();
  const api = useContext(SettingsCommandsContext);
  const [snapshot, setSnapshot] = useState<Snapshot | null>(null);
  const [section, setSection] = useState<Section>("general");
  const [busy, setBusy] = useState(false);

  // Every opening reads the settings again; a failure keeps what is held.
  useEffect(() => {
    if (!open) return;
    api.get().then((s) => setSnapshot(s as Snapshot), toastError);
  }, [open, api]);

  // A setter's answer replaces the held snapshot; the credential list is the
  // one read last, as the setters' answers do not carry it.
  const write = (call: Promise<unknown>): Promise<boolean> =>
    call.then(
      (s) => {
        setSnapshot((held) => ({ ...(s as Snapshot), withCredentials: held?.withCredentials ?? [] }));
        return true;
      },
      (err) => {
        toastError(err);
        return false;
      },
    );

  // Whichever call finishes clears `busy`.
  const writeLlm = (llm: Llm): Promise<boolean> => {
    setBusy(true);
    return write(api.setLlm(llm)).finally(() => setBusy(false));
  };
  const setSafety = (patch: Partial<Safety>): Promise<boolean> =>
    snapshot ? writeLlm({ ...snapshot.llm, safety: { ...snapshot.llm.safety, ...patch } }) : Promise.resolve(false);

  const assistantOff = snapshot?.assistant === false;
  const shownSections = SECTIONS.filter((s) => !(s.key === "safety" && assistantOff));

  let body: ReactNode = null;
  if (section === "assistant") {
    body = snapshot ? (
      <AssistantSection
        snapshot={snapshot}
        onEnabled={(on) => {
          void write(api.setAssistant(on)).then((ok) => ok && onAssistantChange(on));
        }}
      />
    ) : (
      <p className="text-sm text-muted-foreground" data-slot="settings-loading">
        {t("common.loading")}
      </p>
    );
  } else if (snapshot) {
    if (section === "general")
      body = (
        <GeneralSection
          snapshot={snapshot}
          onLanguage={(lang) => {
            void write(api.setLanguage(lang)).then((ok) => ok && onLanguageChange(lang));
          }}
          onTray={(on) => void write(api.setTray(on))}
        />
      );
    else if (section === "safety" && !assistantOff) body = <SafetySection safety={snapshot.llm.safety} onChange={setSafety} />;
    else if (section === "forward")
      body = (
        <ForwardSection
          forward={snapshot.forward}
          onChange={(forward) => void write(api.setForward(forward))}
        />
      );
    else if (section === "updates")
      body = (
        <UpdatesSection
          updater={snapshot.updater}
          onChange={(updater) => void write(api.setUpdater(updater))}
        />
      );
  }

  return (
    <Dialog open={open} onOpenChange={(o) => !o && onClose()}>
      <DialogContent data-slot="settings-dialog" className="sm:max-w-[48rem]">
        <DialogHeader>
          <DialogTitle>{t("settings.title")}</DialogTitle>
          <DialogDescription>{t("settings.description")}</DialogDescription>
        </DialogHeader>
        <div className="flex gap-4">
          <nav className="flex w-44 shrink-0 flex-col gap-0.5" data-slot="settings-nav">
            {shownSections.map(({ key, icon: Icon }) => (
              <button
                key={key}
                type="button"
                data-slot="settings-nav-item"
                data-section={key}
                aria-current={section === key ? "page" : undefined}
                onClick={() => setSection(key)}
                className={cn(
                  "flex items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm outline-none hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring",
                  section === key && "bg-accent font-medium",
                )}
              >
                <Icon className="size-4 shrink-0 text-muted-foreground" />
                {t(`settings.${key}`)}
              </button>
            ))}
          </nav>
          <div className="h-[26rem] min-w-0 flex-1 overflow-y-auto pr-1" data-slot="settings-body" data-section={section} data-busy={busy}>
            {body}
          </div>
        </div>
      </DialogContent>
    </Dialog>
  );
}

// A switch with its label and hint on the left; a click anywhere on the row
// toggles it.
export function LabelledSwitch({
  label,
  hint,
  checked,
  onChange,
  slot,
}: {
  label: string;
  hint?: string;
  checked: boolean;
  onChange(on: boolean): void;
  slot?: string;
}) {
  const id = useId();
  return (
    <div
      data-slot="labelled-switch"
      data-name={slot}
      className="flex cursor-pointer items-start justify-between gap-4 py-1"
      onClick={(e) => {
        // The switch and its label toggle on their own.
        if ((e.target as HTMLElement).closest("button, label")) return;
        onChange(!checked);
      }}
    >
      <div className="flex flex-col gap-1">
        <Label htmlFor={id} className="cursor-pointer">
          {label}
        </Label>
        {hint && <p className="text-xs text-muted-foreground">{hint}</p>}
      </div>
      <Switch id={id} checked={checked} onCheckedChange={onChange} />
    </div>
  );
}

function Hint({ children }: { children: ReactNode }) {
  return <p className="text-xs text-muted-foreground">{children}</p>;
}

function NoteBox({ children, slot }: { children: ReactNode; slot: string }) {
  return (
    <div data-slot={slot} className="flex flex-col gap-1.5 rounded-md border bg-muted/40 p-3 text-xs">
      {children}
    </div>
  );
}

function GeneralSection({
  snapshot,
  onLanguage,
  onTray,
}: {
  snapshot: Snapshot;
  onLanguage(lang: Lang): void;
  onTray(on: boolean): void;
}) {
  const { t } = useT();
  const api = useContext(SettingsCommandsContext);
  // Asked again each time the section is shown; off until answered or when
  // the question fails.
  const [autostart, setAutostart] = useState(false);
  useEffect(() => {
    let gone = false;
    api.autostart().then(
      (on) => !gone && setAutostart(on === true),
      () => !gone && setAutostart(false),
    );
    return () => {
      gone = true;
    };
  }, [api]);
  return (
    <div className="flex flex-col gap-4" data-slot="settings-general">
      <div className="flex flex-col gap-2">
        <Label>{t("settings.language")}</Label>
        <Select value={snapshot.language} onValueChange={(v) => onLanguage(v as Lang)}>
          <SelectTrigger data-slot="language-select" className="w-40">
            <SelectValue />
          </SelectTrigger>
          <SelectContent>
            <SelectItem value="de">{t("settings.langDe")}</SelectItem>
            <SelectItem value="en">{t("settings.langEn")}</SelectItem>
          </SelectContent>
        </Select>
        <Hint>{t("settings.languageHint")}</Hint>
      </div>
      <LabelledSwitch slot="tray" label={t("settings.tray")} hint={t("settings.trayHint")} checked={snapshot.tray} onChange={onTray} />
      <LabelledSwitch
        slot="autostart"
        label={t("settings.autostart")}
        hint={t("settings.autostartHint")}
        checked={autostart}
        onChange={(on) =>
          api.setAutostart(on).then(
            (now) => setAutostart(now === true),
            toastError,
          )
        }
      />
    </div>
  );
}

function AssistantSection({ snapshot, onEnabled }: { snapshot: Snapshot; onEnabled(on: boolean): void }) {
  const { t } = useT();
  return (
    <div className="flex flex-col gap-4" data-slot="settings-assistant">
      <LabelledSwitch
        slot="assistant"
        label={t("settings.assistantEnabled")}
        hint={t("settings.assistantEnabledHint")}
        checked={snapshot.assistant}
        onChange={onEnabled}
      />
      {!snapshot.assistant && (
        <NoteBox slot="assistant-off">
          <p className="text-muted-foreground">{t("settings.assistantOffHint")}</p>
        </NoteBox>
      )}
    </div>
  );
}

// A number field that writes on every keystroke. While writes are
// outstanding it shows what was typed; once the last one is answered it
// shows the stored value again (after a refusal the value still held).
function NumberField({
  label,
  hint,
  value,
  slot,
  onText,
}: {
  label: string;
  hint: string;
  value: number;
  slot: string;
  onText(text: string): Promise<unknown>;
}) {
  const id = useId();
  const [draft, setDraft] = useState<string | null>(null);
  const [pending] = useState(() => ({ count: 0 }));
  return (
    <div className="flex flex-col gap-2">
      <Label htmlFor={id}>{label}</Label>
      <Input
        id={id}
        data-slot={slot}
        inputMode="numeric"
        className="w-40"
        value={draft ?? String(value)}
        onChange={(e) => {
          setDraft(e.target.value);
          pending.count += 1;
          void onText(e.target.value).finally(() => {
            pending.count -= 1;
            if (pending.count === 0) setDraft(null);
          });
        }}
      />
      <Hint>{hint}</Hint>
    </div>
  );
}

function SafetySection({ safety, onChange }: { safety: Safety; onChange(patch: Partial<Safety>): Promise<boolean> }) {
  const { t } = useT();
  return (
    <div className="flex flex-col gap-4" data-slot="settings-safety">
      <NoteBox slot="approval-note">
        <p className="font-medium">{t("settings.approvalTitle")}</p>
        <p className="text-muted-foreground">{t("settings.approvalHint")}</p>
      </NoteBox>
      <LabelledSwitch
        slot="read-auto"
        label={t("settings.readAuto")}
        hint={t("settings.readAutoHint")}
        checked={safety.readToolsAuto}
        onChange={(on) => void onChange({ readToolsAuto: on })}
      />
      <LabelledSwitch
        slot="exec-in-pod"
        label={t("settings.execInPod")}
        hint={EXEC_IN_POD_HINT}
        checked={safety.execInPodEnabled}
        onChange={(on) => void onChange({ execInPodEnabled: on })}
      />
      <LabelledSwitch
        slot="redact"
        label={t("settings.redact")}
        hint={REDACT_HINT}
        checked={safety.redactSecrets}
        onChange={(on) => void onChange({ redactSecrets: on })}
      />
      <NumberField
        slot="token-budget"
        label={t("settings.tokenBudget")}
        hint={t("settings.budgetHint")}
        value={safety.tokenBudget}
        onText={(text) => onChange({ tokenBudget: budgetFromText(text) })}
      />
      <NumberField
        slot="max-iterations"
        label={t("settings.maxIterations")}
        hint={t("settings.iterationsHint")}
        value={safety.maxIterations}
        onText={(text) => onChange({ maxIterations: stepsFromText(text) })}
      />
    </div>
  );
}

function ForwardSection({ forward, onChange }: { forward: Forward; onChange(forward: Forward): void }) {
  const { t } = useT();
  const id = useId();
  // The field's own text, reset whenever the stored address changes.
  const [text, setText] = useState(forward.bindAddress);
  const [shownFor, setShownFor] = useState(forward.bindAddress);
  if (shownFor !== forward.bindAddress) {
    setShownFor(forward.bindAddress);
    setText(forward.bindAddress);
  }
  const exposed = bindExposed(text);
  return (
    <div className="flex flex-col gap-4" data-slot="settings-forward">
      <div className="flex flex-col gap-2">
        <Label htmlFor={id}>{t("settings.bindAddress")}</Label>
        <Input
          id={id}
          data-slot="bind-address"
          className="w-56 font-mono"
          placeholder={LOCAL_BIND}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onBlur={() => {
            const next = bindToStore(text, forward.bindAddress);
            if (next !== null) onChange({ ...forward, bindAddress: next });
          }}
        />
        <p
          data-slot="bind-note"
          data-exposed={exposed}
          className={cn("text-xs", exposed ? "text-amber-600 dark:text-amber-400" : "text-muted-foreground")}
        >
          {t(exposed ? "settings.bindExposed" : "settings.bindLocal")}
        </p>
      </div>
      <LabelledSwitch
        slot="close-on-pod-gone"
        label={t("settings.closeOnPodGone")}
        hint={t("settings.closeOnPodGoneHint")}
        checked={forward.closeWhenPodGone}
        onChange={(on) => onChange({ bindAddress: forward.bindAddress, closeWhenPodGone: on })}
      />
    </div>
  );
}

function UpdatesSection({ updater, onChange }: { updater: Updater; onChange(updater: Updater): void }) {
  const { t } = useT();
  return (
    <div className="flex flex-col gap-4" data-slot="settings-updates">
      <LabelledSwitch
        slot="check-on-start"
        label={t("settings.checkOnStart")}
        hint={CHECK_ON_START_HINT}
        checked={updater.checkOnStart}
        onChange={(on) => onChange({ ...updater, checkOnStart: on })}
      />
      <NoteBox slot="update-notes">
        <p className="font-medium">{t("settings.installOnClick")}</p>
        <p className="text-muted-foreground">{t("settings.updateLater")}</p>
        <p className="text-muted-foreground">{t("settings.updateSigned")}</p>
      </NoteBox>
    </div>
  );
}
