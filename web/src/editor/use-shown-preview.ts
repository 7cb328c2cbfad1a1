// The one preview a view shows. A preview the view can no longer show (one
// replaced by a newer check, one still open when the view goes) is dropped
// from the back end's store at once; nobody waits for that or hears of its
// failure.
import { useCallback, useEffect, useRef, useState } from "react";
import { discardQuietly, type PreviewCommands } from "../command/commands";
import type { Preview } from "../command/logic";

export function useShownPreview(api: PreviewCommands, context: string) {
  const [preview, setPreview] = useState<Preview | null>(null);
  const shown = useRef<Preview | null>(null);
  const alive = useRef(true);
  const where = useRef({ api, context });
  where.current = { api, context };

  const set = (p: Preview | null) => {
    shown.current = p;
    setPreview(p);
  };

  // A new preview; the one it replaces is discarded. One that arrives after
  // the view went is discarded at once.
  const show = useCallback((p: Preview) => {
    const { api: a, context: c } = where.current;
    if (!alive.current) return discardQuietly(a, c, p.id);
    const old = shown.current;
    if (old && old.id !== p.id) discardQuietly(a, c, old.id);
    set(p);
  }, []);

  // Forgets the shown preview without telling the back end (it was used).
  const drop = useCallback(() => set(null), []);

  // Rejects the shown preview: discarded, and gone from the view.
  const reject = useCallback(() => {
    const old = shown.current;
    if (old) discardQuietly(where.current.api, where.current.context, old.id);
    set(null);
  }, []);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      const old = shown.current;
      if (old) discardQuietly(where.current.api, where.current.context, old.id);
      shown.current = null;
    };
  }, []);

  return { preview, show, drop, reject };
}
