// The split of the alerts tab keeps its limits in pixels while the panel
// library counts in percent of the split's width: the rule list 280 px at
// first and at least 200 px, the rule pane at least 280 px (which wins on a
// narrow tab).
export const RULES_DEFAULT_PX = 280;
export const RULES_MIN_PX = 200;
export const RULE_MIN_PX = 280;

export interface SplitLimits {
  leftDefault: number;
  leftMin: number;
  rightMin: number;
}

export function splitLimits(groupPx: number): SplitLimits {
  if (!(groupPx > 0)) return { leftDefault: 30, leftMin: 0, rightMin: 0 };
  const pct = (px: number) => Math.min(100, Math.max(0, (px / groupPx) * 100));
  const room = Math.max(0, groupPx - RULE_MIN_PX);
  const minPx = Math.min(RULES_MIN_PX, room);
  const defPx = Math.min(Math.max(RULES_DEFAULT_PX, minPx), room);
  return { leftDefault: pct(defPx), leftMin: pct(minPx), rightMin: pct(Math.min(RULE_MIN_PX, groupPx)) };
}
