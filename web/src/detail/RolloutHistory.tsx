// The revisions a Deployment's ReplicaSets still remember, newest first, the
// current one marked, and on every other row a button that hands the
// revision on for a rollback (the list tab previews it like any change).
import { useEffect, useState } from "react";
import { RotateCcwIcon } from "lucide-react";
import { useT } from "../i18n";
import { cn } from "../lib/utils";
import { errorText } from "../lib/error-toast";
import { useLiveDeps } from "../live/deps";
import { Age } from "./Age";
import { Button } from "../components/ui/button";
import { Skeleton } from "../components/ui/skeleton";

export interface Revision {
  revision: number;
  name: string;
  replicas: number;
  ready: number;
  createdAt: string | null;
  images: string[];
  changeCause: string | null;
  current: boolean;
}

export interface RolloutHistoryProps {
  context: string;
  namespace: string;
  name: string;
  onRollback(revision: number): void;
  canPatch: boolean;
}

// The placeholder rows' bar widths, in order.
const SKELETON_WIDTHS = [62, 48, 55, 40, 58];

type Answer = { for: string; revisions: Revision[] } | { for: string; error: string };

export function RolloutHistory({ context, namespace, name, onRollback, canPatch }: RolloutHistoryProps) {
  const { t } = useT();
  const { commands } = useLiveDeps();
  const cluster = commands.cluster;
  const subject = JSON.stringify([context, namespace, name]);
  const [answer, setAnswer] = useState<Answer | null>(null);

  useEffect(() => {
    let current = true;
    cluster.deploymentRevisions(context, namespace, name).then(
      (v) => current && setAnswer({ for: subject, revisions: Array.isArray(v) ? (v as Revision[]) : [] }),
      (e) => current && setAnswer({ for: subject, error: errorText(e) }),
    );
    return () => {
      current = false;
    };
  }, [cluster, context, namespace, name, subject]);

  // An answer for other inputs is no answer.
  const known = answer && answer.for === subject ? answer : null;
  if (known && "revisions" in known && known.revisions.length === 0) return null;

  const title = (
    <h3 className="text-[11px] font-medium tracking-wide text-muted-foreground uppercase">{t("rev.title")}</h3>
  );
  return (
    <section
      data-slot="rollout-history"
      data-state={known === null ? "loading" : "error" in known ? "failed" : "shown"}
      className="flex flex-col gap-1"
    >
      {title}
      {known === null ? (
        SKELETON_WIDTHS.map((w, i) => (
          <div key={i} data-slot="revision-skeleton" className="flex h-row items-center gap-2">
            <div className="h-full w-1 shrink-0" />
            <Skeleton className="h-3 w-5 shrink-0" />
            <div className="min-w-0 flex-1">
              <Skeleton className="h-3" style={{ width: `${w}%` }} />
            </div>
            <Skeleton className="h-3 w-6 shrink-0" />
            <Skeleton className="h-3 w-6 shrink-0" />
          </div>
        ))
      ) : "error" in known ? (
        <p data-slot="rollout-history-error" className="text-xs text-status-warn">
          {known.error}
        </p>
      ) : (
        <>
          <div data-slot="revision-list" className="flex flex-col">
            {known.revisions.map((r) => (
              <RevisionRow key={r.revision} revision={r} canPatch={canPatch} onRollback={onRollback} />
            ))}
          </div>
          <p className="text-[11px] text-muted-foreground">{t("rev.limitHint")}</p>
        </>
      )}
    </section>
  );
}

function RevisionRow({ revision: r, canPatch, onRollback }: { revision: Revision; canPatch: boolean; onRollback(n: number): void }) {
  const { t } = useT();
  const images = r.images.join(", ");
  const tooltip = [images, r.changeCause ?? ""].filter((s) => s !== "").join(" · ");
  const label = t("rev.rollbackTo", { revision: r.revision });
  return (
    <div
      data-slot="revision-row"
      data-revision={r.revision}
      data-current={r.current ? "true" : "false"}
      title={r.current ? t("rev.current") : undefined}
      className={cn(
        "flex h-row items-center gap-2 text-[11px]",
        r.current ? "bg-status-ok/10 text-foreground" : "text-muted-foreground",
      )}
    >
      <div
        data-slot="revision-strip"
        aria-label={r.current ? t("rev.current") : undefined}
        className={cn("h-full w-1 shrink-0", r.current ? "bg-status-ok" : "bg-transparent")}
      />
      <span
        data-slot="revision-number"
        className={cn("w-6 shrink-0 text-right tabular-nums", r.current && "font-medium text-status-ok")}
      >
        {r.revision}
      </span>
      <span data-slot="revision-what" title={tooltip} className="min-w-0 flex-1 truncate">
        <span className="font-mono">{images || "—"}</span>
        {r.changeCause && <span className="ml-2 text-muted-foreground italic">{r.changeCause}</span>}
      </span>
      <span data-slot="revision-replicas" className="shrink-0 text-right tabular-nums">
        {r.ready}/{r.replicas}
      </span>
      <span data-slot="revision-age" className="w-8 shrink-0 text-right tabular-nums">
        <Age createdAt={r.createdAt} />
      </span>
      <span className="flex w-6 shrink-0 justify-center">
        {!r.current && canPatch && (
          <Button
            variant="ghost"
            size="icon-xs"
            data-slot="revision-rollback"
            title={label}
            aria-label={label}
            onClick={() => onRollback(r.revision)}
          >
            <RotateCcwIcon />
          </Button>
        )}
      </span>
    </div>
  );
}
