// The container list of a pod for the log and shell tabs: null while asked,
// the names when known, an empty list and the failure's text when the back
// end could not answer. Asked again whenever `params` (the tab's parameters
// as one text) changes; from that render on the list is unknown, so a
// changed container or run never starts on the answer for the old ones.
import { useEffect, useState } from "react";
import { useLiveDeps } from "../live/deps";
import { errorText } from "../lib/error-toast";

export interface PodContainers {
  names: string[] | null;
  error: string | null;
}

const UNKNOWN: PodContainers = { names: null, error: null };

export function usePodContainers(context: string, namespace: string, pod: string, params: string): PodContainers {
  const { commands } = useLiveDeps();
  const cluster = commands.cluster;
  const asked = `${context}\n${namespace}\n${pod}\n${params}`;
  const [state, setState] = useState<PodContainers & { asked: string | null }>({ ...UNKNOWN, asked: null });
  useEffect(() => {
    let current = true;
    setState({ ...UNKNOWN, asked });
    cluster.podContainers(context, namespace, pod).then(
      (names) => current && setState({ names: Array.isArray(names) ? names.map(String) : [], error: null, asked }),
      (err) => current && setState({ names: [], error: errorText(err), asked }),
    );
    return () => {
      current = false;
    };
  }, [cluster, context, namespace, pod, asked]);
  return state.asked === asked ? { names: state.names, error: state.error } : UNKNOWN;
}
