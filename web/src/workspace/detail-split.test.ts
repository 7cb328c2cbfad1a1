import { describe, expect, it } from "vitest";
import { detailLimits } from "./detail-split";

const px = (pct: number, group: number) => Math.round(((pct * group) / 100) * 1e6) / 1e6;

describe("detail split limits", () => {
  it("keeps the detail pane 400 px at first, 260 to 900 px, and the table at least 320 px", () => {
    const l = detailLimits(1600);
    expect([l.detailDefault, l.detailMin, l.detailMax, l.tableMin].map((p) => px(p, 1600))).toEqual([400, 260, 900, 320]);
  });
  it.each([
    // group, default, min, max: the table's 320 px win on a narrow tab
    [1000, 400, 260, 680],
    [640, 320, 260, 320],
    [500, 180, 180, 180],
  ])("group %i px: detail %i px at first, %i to %i px", (group, def, min, max) => {
    const l = detailLimits(group);
    expect([l.detailDefault, l.detailMin, l.detailMax].map((p) => px(p, group))).toEqual([def, min, max]);
    expect(px(100 - l.detailMax, group)).toBeGreaterThanOrEqual(Math.min(320, group));
  });
});
