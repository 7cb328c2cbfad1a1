// A log tab: one container's log of one pod as a live, filterable,
// virtualised list of at most 5,000 lines with the colours the container
// wrote; toolbar with container, filter, follow, wrap, previous run, status
// and counter.
import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { ArrowDownToLine, History, WrapText } from "lucide-react";
import { useT } from "../i18n";
import type { WorkspaceTab } from "../app/types";
import { useTabVisible } from "../live/use-tab-visible";
import { cn } from "../lib/utils";
import { Input } from "../components/ui/input";
import { Button } from "../components/ui/button";
import { chosenContainer } from "../workspace/model";
import { usePodContainers } from "../workspace/use-pod-containers";
import { ContainerPicker } from "../workspace/container-picker";
import type { TabViewProps } from "../workspace/views";
import { useLogStream } from "./use-log-stream";
import {
  STATUS_WORDS,
  atEnd,
  counterText,
  emptyText,
  filterLines,
  logRequest,
  segments,
  streamKey,
  type LogLine,
} from "./logic";

type LogTab = Extract<WorkspaceTab, { kind: "logs" }>;

const ROW_PX = 18;
const OVERSCAN = 20;

const Row = memo(function Row({ line }: { line: LogLine }) {
  return (
    <>
      {segments(line.text).map((s, i) => (
        <span key={i} className={s.className || undefined}>
          {s.text}
        </span>
      ))}
    </>
  );
});

export function LogView({ tab, panel, setTab }: TabViewProps & { tab: LogTab }) {
  const { t } = useT();
  const visible = useTabVisible(panel);
  const previous = tab.previous === true;
  const containers = usePodContainers(tab.context, tab.namespace, tab.pod, `${tab.container ?? ""}|${previous}`);
  const known = containers.names !== null && containers.error === null;
  const container = chosenContainer(tab.container, containers.names ?? []);
  const key = streamKey(tab, container, known);
  const request = useMemo(() => logRequest(tab, container), [tab, container]);
  const { lines, status, error } = useLogStream(tab.context, key, request, visible);

  const [filter, setFilter] = useState("");
  const [follow, setFollow] = useState(true);
  const [wrap, setWrap] = useState(false);
  const shown = useMemo(() => filterLines(lines, filter), [lines, filter]);

  const scrollRef = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: shown.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW_PX,
    overscan: OVERSCAN,
    getItemKey: (i) => shown[i].seq,
  });

  // Rows measured while wrapped are one line again when unwrapped.
  useLayoutEffect(() => virtualizer.measure(), [virtualizer, wrap]);

  // Following: every change of the shown count goes to the last line.
  useLayoutEffect(() => {
    const el = scrollRef.current;
    if (follow && el && shown.length > 0) el.scrollTop = el.scrollHeight;
  }, [follow, shown.length, wrap]);

  // A scroll by the user decides whether the view follows the end.
  const onScroll = useCallback(() => {
    const el = scrollRef.current;
    if (el) setFollow(atEnd(el.scrollTop, el.clientHeight, el.scrollHeight));
  }, []);

  const word = STATUS_WORDS[status.state];
  const band = error ?? containers.error;
  const items = virtualizer.getVirtualItems();

  return (
    <div
      data-slot="tab-view"
      data-kind="logs"
      data-status={status.state}
      data-container={container ?? undefined}
      className="flex h-full min-h-0 flex-col text-xs"
    >
      <div className="flex h-8 shrink-0 items-center gap-2 border-b border-border px-2">
        <ContainerPicker names={containers.names} value={container} onPick={(name) => setTab({ ...tab, container: name })} />
        <Input
          className="w-56"
          placeholder={t("table.filter")}
          aria-label={t("logs.filter")}
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
        />
        <Button
          size="icon-sm"
          variant={follow ? "secondary" : "ghost"}
          title={t("logs.follow")}
          aria-label={t("logs.follow")}
          aria-pressed={follow}
          onClick={() => setFollow((f) => !f)}
        >
          <ArrowDownToLine />
        </Button>
        <Button
          size="icon-sm"
          variant={wrap ? "secondary" : "ghost"}
          title={t("logs.wrap")}
          aria-label={t("logs.wrap")}
          aria-pressed={wrap}
          onClick={() => setWrap((w) => !w)}
        >
          <WrapText />
        </Button>
        <Button
          size="xs"
          variant={previous ? "secondary" : "ghost"}
          title={t("logs.previousTitle")}
          aria-pressed={previous}
          onClick={() => setTab({ ...tab, previous: !previous })}
        >
          <History />
          {t("logs.previous")}
        </Button>
        <span data-slot="log-status" data-state={status.state} className={word.className} title={status.message}>
          ● {word.word}
        </span>
        <span className="flex-1" />
        <span data-slot="log-counter" className="text-fg-muted tabular-nums">
          {counterText(shown.length, lines.length)}
        </span>
      </div>
      {band && (
        <div role="alert" className="shrink-0 bg-status-error/20 px-2 py-1 text-status-error">
          {band}
        </div>
      )}
      <div
        ref={scrollRef}
        data-slot="log-list"
        data-count={lines.length}
        data-first-seq={lines[0]?.seq}
        data-last-seq={lines.at(-1)?.seq}
        onScroll={onScroll}
        className="min-h-0 flex-1 overflow-auto bg-surface-0 font-mono text-[11px] leading-[18px]"
      >
        {shown.length === 0 ? (
          <div className="p-2 text-fg-muted">{emptyText(status.state)}</div>
        ) : (
          <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
            {items.map((item) => {
              const line = shown[item.index];
              return (
                <div
                  key={item.key}
                  data-index={item.index}
                  data-seq={line.seq}
                  ref={wrap ? virtualizer.measureElement : undefined}
                  className={cn(
                    "absolute left-0 w-full px-2",
                    wrap ? "break-all whitespace-pre-wrap" : "h-[18px] overflow-hidden text-ellipsis whitespace-pre",
                  )}
                  style={{ transform: `translateY(${item.start}px)` }}
                >
                  <Row line={line} />
                </div>
              );
            })}
          </div>
        )}
      </div>
    </div>
  );
}
