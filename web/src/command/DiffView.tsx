// A preview's badges and every line of its diff, nothing collapsed.
import { useT } from "../i18n";
import { cn } from "../lib/utils";
import { Badge } from "../components/ui/badge";
import type { Preview } from "./logic";

const MARK = { added: "+", removed: "-", context: " " } as const;
const TONE = {
  added: "bg-status-ok/10 text-status-ok",
  removed: "bg-status-error/10 text-status-error",
  context: "text-fg-muted",
} as const;

export function PreviewBadges({ preview, destructive = false }: { preview: Preview; destructive?: boolean }) {
  const { t } = useT();
  if (!preview.creates && !preview.unchanged && !(destructive && preview.risk === "destructive")) return null;
  return (
    <div data-slot="preview-badges" className="flex flex-wrap gap-1.5">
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
      {destructive && preview.risk === "destructive" && (
        <Badge variant="outline" data-badge="destructive" className="border-status-error text-status-error">
          destruktiv
        </Badge>
      )}
    </div>
  );
}

export function DiffLines({ preview }: { preview: Preview }) {
  return (
    <div data-slot="diff-lines" className="font-mono text-[11px] leading-[1.45] break-words whitespace-pre-wrap">
      {preview.diff.map((line, i) => (
        <div key={i} data-line={line.kind} className={cn("px-1", TONE[line.kind])}>
          {MARK[line.kind]} {line.text}
        </div>
      ))}
    </div>
  );
}

// The diff view as the batch shows it: its badges (never the destructive
// one), then the lines.
export function DiffView({ preview }: { preview: Preview }) {
  return (
    <div data-slot="diff-view" className="flex flex-col gap-2">
      <PreviewBadges preview={preview} />
      <DiffLines preview={preview} />
    </div>
  );
}
