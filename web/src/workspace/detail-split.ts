// The split of a list tab between the table and the detail pane keeps its
// limits in pixels while the panel library counts in percent of the split's
// width: the detail pane 400 px at first, 260 to 900 px, and the table never
// below 320 px (which wins on a narrow tab).
export const DETAIL_SPLIT_ID = "orvu.detail";
export const DETAIL_DEFAULT_PX = 400;
export const DETAIL_MIN_PX = 260;
export const DETAIL_MAX_PX = 900;
export const TABLE_MIN_PX = 320;

export interface DetailLimits {
  detailDefault: number;
  detailMin: number;
  detailMax: number;
  tableMin: number;
}

export function detailLimits(groupPx: number): DetailLimits {
  if (!(groupPx > 0)) return { detailDefault: 40, detailMin: 0, detailMax: 100, tableMin: 0 };
  const pct = (px: number) => Math.min(100, Math.max(0, (px / groupPx) * 100));
  const maxPx = Math.max(0, Math.min(DETAIL_MAX_PX, groupPx - TABLE_MIN_PX));
  const minPx = Math.min(DETAIL_MIN_PX, maxPx);
  const defPx = Math.min(Math.max(DETAIL_DEFAULT_PX, minPx), maxPx);
  return { detailDefault: pct(defPx), detailMin: pct(minPx), detailMax: pct(maxPx), tableMin: pct(TABLE_MIN_PX) };
}
