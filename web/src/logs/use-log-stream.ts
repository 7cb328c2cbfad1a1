// The log stream of one tab: started whenever its key changes (container,
// previous run), fed by its channel, stopped when the key changes again or
// the tab closes. While visible the back end sends batches; a tab shown
// again, or whose stream changed status, reloads the stream's ring.
import { useEffect, useRef, useState } from "react";
import { useLiveDeps } from "../live/deps";
import { errorText } from "../lib/error-toast";
import { appendLines, replaceWithRing, type LogLine, type LogMessage, type LogStatus } from "./logic";

export interface LogStreamState {
  lines: LogLine[];
  status: LogStatus;
  error: string | null;
}

const START: LogStreamState = { lines: [], status: { state: "connecting" }, error: null };

// `key` null: no stream (the container list is not known yet).
export function useLogStream(context: string, key: string | null, request: unknown, visible: boolean) {
  const { commands, newChannel } = useLiveDeps();
  const cluster = commands.cluster;
  const [state, setState] = useState<LogStreamState>(START);
  const [session, setSession] = useState<number | null>(null);
  const requestRef = useRef(request);
  requestRef.current = request;

  useEffect(() => {
    setState(START);
    setSession(null);
    if (key === null) return;
    let live = true;
    let id: number | null = null;
    // A status message is newer than the answer's copy of the status.
    let heard = false;
    const channel = newChannel<LogMessage>();
    channel.onmessage = (m) => {
      if (!live) return;
      if (m.kind === "status") {
        heard = true;
        setState((s) => ({ ...s, status: m.status }));
      } else if (m.kind === "resync") setState((s) => ({ ...s, lines: replaceWithRing(s.lines, m.lines) }));
      else if (m.kind === "lines") setState((s) => ({ ...s, lines: appendLines(s.lines, m.lines) }));
    };
    cluster.startLogs(context, requestRef.current, channel).then(
      (answer) => {
        const { session: started, status } = answer as { session: number; status: LogStatus };
        if (!live) {
          cluster.stopLogs(context, started, channel).catch(() => {});
          return;
        }
        id = started;
        setSession(started);
        if (!heard) setState((s) => ({ ...s, status }));
      },
      (err) => {
        if (live) setState((s) => ({ ...s, error: errorText(err) }));
      },
    );
    return () => {
      live = false;
      channel.onmessage = () => {};
      // Only this tab's viewer stops; a stream joined by another goes on.
      if (id !== null) cluster.stopLogs(context, id, channel).catch(() => {});
      id = null;
    };
  }, [cluster, newChannel, context, key]);

  const { state: statusState, message } = state.status;
  useEffect(() => {
    if (session === null) return;
    let current = true;
    cluster.setLogsActive(context, session, visible).then(
      (ring) => {
        if (current && Array.isArray(ring)) setState((s) => ({ ...s, lines: replaceWithRing(s.lines, ring as LogLine[]) }));
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [cluster, context, session, visible, statusState, message]);

  return state;
}
