// The form of one SSH tunnel: bastion host (with the aliases of the user's SSH
// client configuration as suggestions and a box of what the configuration
// says about the typed host), port, user, key file and the jump chain.
import { useEffect, useRef, useState } from "react";
import { FileKeyIcon, LinkIcon, XIcon } from "lucide-react";
import { useT } from "../i18n";
import { Button } from "../components/ui/button";
import { Input } from "../components/ui/input";
import { Label } from "../components/ui/label";
import { Popover, PopoverAnchor, PopoverContent } from "../components/ui/popover";
import { useTunnelCommands } from "./commands";
import {
  applySshEntry,
  foundLines,
  hostSuggestions,
  jumpChainLine,
  portOf,
  type SshConfigEntry,
  type TunnelValue,
} from "./logic";

// Where the key picker starts; the back end takes "~" as the home folder.
export const KEY_FOLDER = "~/.ssh";

export interface TunnelFormProps {
  value: TunnelValue;
  onChange(next: TunnelValue): void;
  aliases: readonly string[];
  // Keeps the suggestion popover inside this element (a scrolling dialog body).
  collisionBoundary?: Element | null;
  // Prefix of the fields' ids: two forms can share one page.
  idPrefix: string;
  // A key file was chosen (or removed: null).
  onKeyChosen?: (path: string | null) => void;
}

export function TunnelForm({ value, onChange, aliases, collisionBoundary, idPrefix, onKeyChosen }: TunnelFormProps) {
  const { t } = useT();
  const api = useTunnelCommands();
  const id = (field: string) => `${idPrefix}-${field}`;

  // --- Host suggestions.
  const [suggestOpen, setSuggestOpen] = useState(false);
  const suggestions = hostSuggestions(aliases, value.host);
  const showSuggestions = suggestOpen && suggestions.length > 0;

  // --- What the configuration says about the typed host; only the answer to
  // the latest request counts.
  const typed = value.host.trim();
  const [found, setFound] = useState<{ host: string; entry: SshConfigEntry } | null>(null);
  // The host the found box was applied for: it stays closed there until the
  // host text changes.
  const [appliedFor, setAppliedFor] = useState<string | null>(null);
  const request = useRef(0);
  useEffect(() => {
    const n = ++request.current;
    if (typed === "") {
      setFound(null);
      return;
    }
    api.resolve(typed).then(
      (entry) => {
        if (n === request.current) setFound(entry ? { host: typed, entry } : null);
      },
      () => {
        if (n === request.current) setFound(null);
      },
    );
  }, [api, typed]);
  useEffect(() => {
    if (appliedFor !== null && appliedFor !== typed) setAppliedFor(null);
  }, [appliedFor, typed]);
  const entry = found && found.host === typed && appliedFor !== typed ? found.entry : null;

  const apply = (e: SshConfigEntry) => {
    const next = applySshEntry(value, e);
    setAppliedFor(next.host.trim());
    onChange(next);
    if (next.identityFile !== value.identityFile) onKeyChosen?.(next.identityFile);
  };

  // --- Port: the text as typed while it is edited; empty or 0 is port 22.
  const [portText, setPortText] = useState(String(value.port));
  useEffect(() => {
    setPortText((text) => (portOf(text) === value.port ? text : String(value.port)));
  }, [value.port]);

  const setKey = (path: string | null) => {
    onChange({ ...value, identityFile: path });
    onKeyChosen?.(path);
  };
  const chooseKey = () => {
    api.openFile({ title: t("ctx.pickKeyTitle"), multiple: false, directory: false, defaultPath: KEY_FOLDER }).then(
      (path) => {
        if (typeof path === "string" && path) setKey(path);
      },
      () => {},
    );
  };

  return (
    <div className="flex flex-col gap-3" data-slot="tunnel-form" data-prefix={idPrefix}>
      <div className="grid grid-cols-[1fr_5rem] gap-2">
        <div className="flex flex-col gap-1.5">
          <Label htmlFor={id("host")}>{t("ctx.host")}</Label>
          <Popover open={showSuggestions} onOpenChange={setSuggestOpen}>
            <PopoverAnchor asChild>
              <Input
                id={id("host")}
                data-slot="tunnel-host"
                autoComplete="off"
                spellCheck={false}
                placeholder={t("ctx.hostPlaceholder")}
                value={value.host}
                aria-expanded={showSuggestions}
                onChange={(e) => {
                  onChange({ ...value, host: e.target.value });
                  setSuggestOpen(true);
                }}
                onFocus={() => setSuggestOpen(true)}
              />
            </PopoverAnchor>
            {/* The list is the topmost layer while open: Escape closes it, not
                the dialog around it. */}
            <PopoverContent
              portal={false}
              align="start"
              data-slot="host-suggestions"
              className="w-64 p-1 text-xs"
              collisionBoundary={collisionBoundary ?? undefined}
              onOpenAutoFocus={(e) => e.preventDefault()}
              onCloseAutoFocus={(e) => e.preventDefault()}
              onInteractOutside={(e) => {
                // A click into the host field keeps the list open.
                if (e.target instanceof Element && e.target.id === id("host")) e.preventDefault();
              }}
            >
              <div className="px-2 py-1 text-[11px] text-muted-foreground">{t("ctx.fromSshConfig")}</div>
              <ul role="listbox" aria-label={t("ctx.fromSshConfig")}>
                {suggestions.map((alias) => (
                  <li key={alias}>
                    <button
                      type="button"
                      role="option"
                      aria-selected={false}
                      data-slot="host-suggestion"
                      className="w-full truncate rounded-sm px-2 py-1 text-left font-mono hover:bg-accent focus-visible:bg-accent focus-visible:outline-none"
                      // The field keeps the focus while the mouse chooses.
                      onMouseDown={(e) => e.preventDefault()}
                      onClick={() => {
                        onChange({ ...value, host: alias });
                        setSuggestOpen(false);
                      }}
                    >
                      {alias}
                    </button>
                  </li>
                ))}
              </ul>
            </PopoverContent>
          </Popover>
        </div>
        <div className="flex flex-col gap-1.5">
          <Label htmlFor={id("port")}>{t("ctx.port")}</Label>
          <Input
            id={id("port")}
            data-slot="tunnel-port"
            type="number"
            min={0}
            max={65535}
            value={portText}
            onChange={(e) => {
              setPortText(e.target.value);
              onChange({ ...value, port: portOf(e.target.value) });
            }}
            onBlur={() => setPortText(String(portOf(portText)))}
          />
        </div>
      </div>

      {entry && (
        <div data-slot="ssh-found" className="flex flex-col gap-1 rounded-md border border-border bg-surface-1 p-2 text-xs">
          <div className="font-medium">{t("ctx.fromSshConfig")}</div>
          <ul className="flex flex-col gap-0.5 text-muted-foreground">
            {foundLines(entry).map((line) => (
              <li key={line.key} data-slot="ssh-found-line" data-key={line.key} className="break-all">
                {t(line.key, line.params)}
                {line.more && <> {t(line.more.key, line.more.params)}</>}
              </li>
            ))}
          </ul>
          <div>
            <Button type="button" size="xs" variant="secondary" data-slot="ssh-apply" onClick={() => apply(entry)}>
              {t("ctx.applySsh")}
            </Button>
          </div>
        </div>
      )}

      <div className="flex flex-col gap-1.5">
        <Label htmlFor={id("user")}>{t("ctx.user")}</Label>
        <Input
          id={id("user")}
          data-slot="tunnel-user"
          autoComplete="off"
          spellCheck={false}
          placeholder="deploy"
          value={value.user}
          onChange={(e) => onChange({ ...value, user: e.target.value })}
        />
      </div>

      <div className="flex flex-col gap-1.5">
        <Label htmlFor={id("key")}>{t("ctx.key")}</Label>
        <div className="flex items-center gap-1.5">
          <Input
            id={id("key")}
            data-slot="tunnel-key"
            readOnly
            className="font-mono"
            placeholder={t("ctx.keyAgent")}
            value={value.identityFile ?? ""}
          />
          {value.identityFile !== null && (
            <Button
              type="button"
              size="icon-sm"
              variant="ghost"
              data-slot="key-back"
              title={t("ctx.keyBack")}
              aria-label={t("ctx.keyBack")}
              onClick={() => setKey(null)}
            >
              <XIcon />
            </Button>
          )}
          <Button type="button" size="sm" variant="outline" data-slot="choose-key" onClick={chooseKey}>
            <FileKeyIcon />
            {t("ctx.chooseKey")}
          </Button>
        </div>
      </div>

      {value.jumps.length > 0 && (
        <div data-slot="jump-chain" className="flex flex-col gap-1 rounded-md border border-border p-2 text-xs">
          <div className="flex items-center justify-between gap-2">
            <span className="flex items-center gap-1 font-medium">
              <LinkIcon className="size-3" />
              {t("ctx.jumps")}
            </span>
            <Button
              type="button"
              size="icon-xs"
              variant="ghost"
              data-slot="jumps-clear"
              title={t("ctx.jumpsClear")}
              aria-label={t("ctx.jumpsClear")}
              onClick={() => onChange({ ...value, jumps: [] })}
            >
              <XIcon />
            </Button>
          </div>
          <div data-slot="jump-line" className="font-mono break-all">
            {jumpChainLine(value)}
          </div>
          <p className="text-muted-foreground">{t("ctx.jumpsHint")}</p>
        </div>
      )}
    </div>
  );
}
