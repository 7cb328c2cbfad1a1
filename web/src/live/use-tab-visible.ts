// Whether the dock panel of a view is visible. The panel is described by the
// two members of its API this hook reads, so any dock panel fits.
import { useEffect, useState } from "react";

export interface VisibilityPanel {
  api: {
    readonly isVisible: boolean;
    onDidVisibilityChange(listener: (event: { isVisible: boolean }) => void): { dispose(): void };
  };
}

export function useTabVisible(panel: VisibilityPanel | null | undefined): boolean {
  const [visible, setVisible] = useState(() => panel?.api.isVisible ?? true);
  useEffect(() => {
    if (!panel) {
      setVisible(true);
      return;
    }
    setVisible(panel.api.isVisible);
    const sub = panel.api.onDidVisibilityChange((e) => setVisible(e.isVisible));
    return () => sub.dispose();
  }, [panel]);
  return visible;
}
