// A shell tab: an xterm.js terminal bound to one shell of a pod, with the
// container picker, the status badge and the reconnect button. A session runs
// per (context, pod, effective container, reconnect count, auto-connect); any
// change of those tears the old one down (its shell stopped, its terminal
// disposed) and starts the next in a fresh terminal.
import { useEffect, useRef, useState } from "react";
import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import "@xterm/xterm/css/xterm.css";
import type { WorkspaceTab } from "../app/types";
import { useLiveDeps } from "../live/deps";
import { useTabVisible } from "../live/use-tab-visible";
import { errorText } from "../lib/error-toast";
import { cn } from "../lib/utils";
import { Button } from "../components/ui/button";
import { chosenContainer } from "../workspace/model";
import { usePodContainers } from "../workspace/use-pod-containers";
import { ContainerPicker } from "../workspace/container-picker";
import type { TabViewProps } from "../workspace/views";
import {
  BADGES,
  TERMINAL_OPTIONS,
  canReconnect,
  decodeOutput,
  encodeInput,
  failedText,
  reconnectLabel,
  restoredText,
  statusAfterAnswer,
  statusText,
  type ShellMessage,
  type ShellStatus,
} from "./logic";

type ShellTab = Extract<WorkspaceTab, { kind: "shell" }>;

const TONES = { muted: "text-fg-muted", ok: "text-status-ok", error: "text-status-error" } as const;

// Fitting measures the element; one that is not laid out (a hidden tab)
// has no size, which the add-on answers by leaving the terminal as it is.
function fitTo(fit: FitAddon) {
  try {
    fit.fit();
  } catch {
    // not laid out yet: the next resize or showing fits it
  }
}

export function ShellView({ tab, restored, panel, setTab }: TabViewProps & { tab: ShellTab }) {
  const { commands, newChannel } = useLiveDeps();
  const cluster = commands.cluster;
  const visible = useTabVisible(panel);
  const { context, namespace, pod } = tab;
  const { names } = usePodContainers(context, namespace, pod, tab.container ?? "");
  const container = chosenContainer(tab.container, names ?? []);
  // A tab without a named container means the pod's first: its shell waits
  // for the list, or it would start once without a container and again in it.
  const waiting = tab.container === null && names === null;

  const [autoConnect, setAutoConnect] = useState(!restored);
  const [reconnects, setReconnects] = useState(0);
  const [status, setStatus] = useState<ShellStatus>({ state: restored ? "ended" : "connecting" });
  const hostRef = useRef<HTMLDivElement>(null);
  const fitRef = useRef<FitAddon | null>(null);

  useEffect(() => {
    const host = hostRef.current;
    if (!host) return;
    const term = new Terminal({ ...TERMINAL_OPTIONS, theme: { ...TERMINAL_OPTIONS.theme } });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(host);
    fitTo(fit);
    fitRef.current = fit;

    let live = true;
    let id: number | null = null;
    let heard = false;
    const channel = newChannel<ShellMessage>();
    channel.onmessage = (m) => {
      if (!live) return;
      if (m.kind === "output") term.write(decodeOutput(m.base64));
      else if (m.kind === "status") {
        heard = true;
        setStatus(m.status);
        const text = statusText(m.status);
        if (text) term.write(text);
      }
    };

    const teardown = (extra: () => void = () => {}) => () => {
      live = false;
      channel.onmessage = () => {};
      extra();
      if (id !== null) cluster.stopShell(context, id).catch(() => {});
      id = null;
      fitRef.current = null;
      term.dispose();
    };

    if (!autoConnect) {
      term.write(restoredText());
      setStatus({ state: "ended" });
      return teardown();
    }

    setStatus({ state: "connecting" });
    if (waiting) return teardown();
    const request = { namespace, pod, container, cols: term.cols, rows: term.rows };
    cluster.startShell(context, request, channel).then(
      (answer) => {
        const { session, status: answered } = answer as { session: number; status: ShellStatus };
        if (!live) {
          cluster.stopShell(context, session).catch(() => {});
          return;
        }
        id = session;
        setStatus((current) => statusAfterAnswer(answered, current, heard));
      },
      (err) => {
        if (!live) return;
        const text = errorText(err);
        term.write(failedText(text));
        setStatus({ state: "failed", message: text });
      },
    );
    const input = term.onData((data) => {
      if (id !== null) cluster.writeShell(context, id, encodeInput(data)).catch(() => {});
    });
    const resize = term.onResize(({ cols, rows }) => {
      if (id !== null) cluster.resizeShell(context, id, cols, rows).catch(() => {});
    });
    return teardown(() => {
      input.dispose();
      resize.dispose();
    });
  }, [cluster, newChannel, context, namespace, pod, container, waiting, reconnects, autoConnect]);

  // The element's size changes with the window, the split and the dock.
  useEffect(() => {
    const host = hostRef.current;
    if (!host || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => fitRef.current && fitTo(fitRef.current));
    observer.observe(host);
    return () => observer.disconnect();
  }, []);

  // A tab shown again is laid out only after this turn of the event loop.
  useEffect(() => {
    if (!visible) return;
    const timer = setTimeout(() => fitRef.current && fitTo(fitRef.current), 0);
    return () => clearTimeout(timer);
  }, [visible]);

  const badge = BADGES[status.state];
  const pick = (name: string) => setTab({ ...tab, container: name });
  const reconnect = () => {
    setAutoConnect(true);
    setReconnects((n) => n + 1);
  };

  return (
    <div
      data-slot="tab-view"
      data-kind="shell"
      data-status={status.state}
      data-container={container ?? undefined}
      className="flex h-full min-h-0 flex-col"
    >
      <div className="flex h-8 shrink-0 items-center gap-2 border-b border-border px-2 text-xs">
        <span className="truncate text-fg-muted">
          {namespace}/{pod}
        </span>
        <ContainerPicker names={names} value={container} onPick={pick} />
        <span data-slot="shell-status" data-state={status.state} className={cn("font-medium", TONES[badge.tone])} title={status.message}>
          {badge.label}
        </span>
        <span className="flex-1" />
        {canReconnect(status.state) && (
          <Button size="xs" variant="outline" onClick={reconnect}>
            {reconnectLabel(autoConnect)}
          </Button>
        )}
      </div>
      <div ref={hostRef} data-slot="terminal" className="min-h-0 flex-1 overflow-hidden bg-[#16181f] p-1" />
    </div>
  );
}
