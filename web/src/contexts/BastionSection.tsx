// The bastion part of the context settings dialog: the switch, the tunnel
// form while it is on, and the passphrase of an encrypted key file.
import { useT } from "../i18n";
import { Input } from "../components/ui/input";
import { Label } from "../components/ui/label";
import { Switch } from "../components/ui/switch";
import { TunnelForm } from "../tunnel/TunnelForm";
import type { ContextForm } from "./logic";

export interface BastionSectionProps {
  form: ContextForm;
  set(patch: Partial<ContextForm>): void;
  aliases: readonly string[];
  // The chosen key file is encrypted: its passphrase is asked for.
  needsPassphrase: boolean;
  onKeyChosen(path: string | null): void;
  collisionBoundary?: Element | null;
}

export function BastionSection({ form, set, aliases, needsPassphrase, onKeyChosen, collisionBoundary }: BastionSectionProps) {
  const { t } = useT();
  return (
    <div className="flex flex-col gap-3" data-slot="bastion-section">
      <div className="flex items-start justify-between gap-4">
        <div className="flex flex-col gap-1">
          <Label htmlFor="ctx-bastion">{t("ctx.bastion")}</Label>
          <p className="text-xs text-muted-foreground">{t("ctx.bastionHint")}</p>
        </div>
        <Switch
          id="ctx-bastion"
          data-slot="bastion-switch"
          checked={form.bastion}
          onCheckedChange={(on) => set({ bastion: on })}
        />
      </div>
      {form.bastion && (
        <>
          <TunnelForm
            value={form.tunnel}
            onChange={(tunnel) => set({ tunnel })}
            aliases={aliases}
            collisionBoundary={collisionBoundary}
            idPrefix="tunnel"
            onKeyChosen={onKeyChosen}
          />
          <p data-slot="ssh-agent-hint" className="text-xs text-muted-foreground">
            {t("ctx.sshAgentHint")}
          </p>
          {needsPassphrase && form.tunnel.identityFile !== null && (
            <div className="flex flex-col gap-1.5" data-slot="passphrase-field">
              <Label htmlFor="tunnel-passphrase">{t("ctx.passphrase")}</Label>
              <Input
                id="tunnel-passphrase"
                data-slot="passphrase"
                type="password"
                autoComplete="off"
                placeholder={t("ctx.passphraseHint")}
                value={form.passphrase}
                onChange={(e) => set({ passphrase: e.target.value })}
              />
              <p className="text-xs text-muted-foreground">{t("ctx.passphraseKeychain")}</p>
            </div>
          )}
        </>
      )}
    </div>
  );
}
