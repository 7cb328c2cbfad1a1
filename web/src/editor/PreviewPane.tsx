// The checked change below a manifest: what the API server's dry run made of
// it, and the buttons that carry it out or drop it.
import { CheckIcon, TriangleAlertIcon, XIcon } from "lucide-react";
import { useT } from "../i18n";
import { Badge } from "../components/ui/badge";
import { Button } from "../components/ui/button";
import { DiffLines } from "../command/DiffView";
import type { Preview } from "../command/logic";

export interface PreviewPaneProps {
  preview: Preview;
  busy: boolean;
  onApply(): void;
  onDiscard(): void;
}

export function PreviewPane({ preview, busy, onApply, onDiscard }: PreviewPaneProps) {
  const { t } = useT();
  return (
    <div
      data-slot="preview-pane"
      data-preview-id={preview.id}
      className="flex max-h-[45%] min-h-0 shrink-0 flex-col border-t border-border bg-surface-1"
    >
      <div className="flex flex-wrap items-center gap-2 px-3 py-1.5 text-xs">
        <span data-slot="preview-title" className="min-w-0 font-medium break-words">
          {preview.description}
        </span>
        {preview.creates && (
          <Badge variant="secondary" data-badge="willCreate">
            {t("command.willCreate")}
          </Badge>
        )}
        {preview.unchanged && (
          <Badge variant="outline" data-badge="unchanged" className="text-fg-muted">
            {t("command.unchanged")}
          </Badge>
        )}
        {preview.risk === "destructive" && (
          <Badge variant="outline" data-badge="destructive" className="border-status-error text-status-error">
            <TriangleAlertIcon />
            destruktiv
          </Badge>
        )}
        <span className="text-[11px] text-fg-muted">{t("command.dryRunNote")}</span>
        <div className="ml-auto flex items-center gap-1.5">
          <Button variant="ghost" size="sm" data-slot="preview-reject" disabled={busy} onClick={onDiscard}>
            <XIcon />
            {t("command.reject")}
          </Button>
          <Button size="sm" data-slot="preview-execute" disabled={busy || preview.unchanged} onClick={onApply}>
            <CheckIcon />
            {t("command.execute")}
          </Button>
        </div>
      </div>
      <div data-slot="preview-diff" className="min-h-0 flex-1 overflow-auto px-2 pb-2">
        <DiffLines preview={preview} />
      </div>
    </div>
  );
}
