// A small time-series chart of one series: as wide as its box, following
// resizes, no legend, the y axis with muted labels and faint grid lines, and
// a hover label with the point's time and value. Shared by the object views.
import { useEffect, useLayoutEffect, useRef } from "react";
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import { hoverPlacement, hoverText } from "./logic";

// Colours the chart may be given as CSS variables, with what stands in when
// the page cannot resolve them.
const FALLBACK_RGB: Record<string, [number, number, number]> = {
  "--color-primary": [79, 140, 255],
  "--color-fg-muted": [154, 160, 171],
  "--color-border": [58, 63, 75],
};
const DEFAULT_FALLBACK: [number, number, number] = FALLBACK_RGB["--color-primary"];

const AXIS_FONT = "10px ui-sans-serif, system-ui, sans-serif";
// Before the box has a width (hidden tab, first layout) the chart draws at this width.
const DEFAULT_WIDTH = 240;

// A colour as "r, g, b": a CSS variable ("var(--x)" or "--x") is read from
// the page's computed style and turned into RGB by painting one pixel, since
// the theme writes its colours in a space the canvas would not parse back.
export function resolveRgb(color: string): [number, number, number] {
  const name = color.startsWith("var(") ? color.slice(4, -1).trim() : color.startsWith("--") ? color : null;
  const fallback = (name && FALLBACK_RGB[name]) || DEFAULT_FALLBACK;
  try {
    const css = name ? getComputedStyle(document.documentElement).getPropertyValue(name).trim() : color;
    if (!css) return fallback;
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 1;
    const ctx = canvas.getContext("2d", { willReadFrequently: true });
    if (!ctx) return fallback;
    ctx.fillStyle = "#000";
    ctx.fillStyle = css;
    ctx.fillRect(0, 0, 1, 1);
    const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
    return a === 0 ? fallback : [r, g, b];
  } catch {
    return fallback;
  }
}

const rgba = ([r, g, b]: [number, number, number], alpha = 1) => `rgba(${r}, ${g}, ${b}, ${alpha})`;

export interface SparklineProps {
  // Seconds since the epoch, one per value.
  times: readonly number[];
  // Null values are gaps in the line.
  values: readonly (number | null)[];
  format: (value: number) => string;
  // A CSS colour or a theme variable ("var(--color-status-ok)").
  color?: string;
  height?: number;
  className?: string;
  label?: string;
}

export function Sparkline({ times, values, format, color = "var(--color-primary)", height = 48, className, label }: SparklineProps) {
  const box = useRef<HTMLDivElement>(null);
  const hover = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);
  // The format is read by the chart's callbacks, which live as long as the chart.
  const formatRef = useRef(format);
  formatRef.current = format;

  useLayoutEffect(() => {
    const el = box.current!;
    const line = resolveRgb(color);
    const muted = resolveRgb("var(--color-fg-muted)");
    const border = resolveRgb("var(--color-border)");
    const tip = hover.current!;
    const showHover = (u: uPlot) => {
      const idx = u.cursor.idx;
      const value = idx == null ? null : (u.data[1][idx] as number | null | undefined);
      if (idx == null || value == null || u.cursor.left == null || u.cursor.left < 0) {
        tip.style.display = "none";
        return;
      }
      tip.textContent = hoverText(u.data[0][idx], value, formatRef.current);
      tip.style.display = "block";
      const plotWidth = u.over.clientWidth;
      const plotHeight = u.over.clientHeight;
      const place = hoverPlacement(u.cursor.left, tip.offsetWidth, plotWidth, u.valToPos(value, "y"), plotHeight);
      tip.dataset.edge = place.edge;
      tip.style.left = `${u.over.offsetLeft + place.left}px`;
      tip.style.top = place.edge === "top" ? `${u.over.offsetTop}px` : `${u.over.offsetTop + plotHeight - tip.offsetHeight}px`;
    };
    const opts: uPlot.Options = {
      width: el.clientWidth || DEFAULT_WIDTH,
      height,
      legend: { show: false },
      cursor: { y: false, points: { show: false }, drag: { x: false, y: false, setScale: false } },
      select: { show: false, left: 0, top: 0, width: 0, height: 0 },
      padding: [6, 4, 0, 0],
      scales: { x: { time: true } },
      axes: [
        { show: false },
        {
          size: 44,
          font: AXIS_FONT,
          stroke: rgba(muted),
          ticks: { show: false },
          grid: { stroke: rgba(border, 0.5), width: 1 },
          values: (_u, splits) => splits.map((v) => formatRef.current(v)),
        },
      ],
      series: [{}, { stroke: rgba(line), width: 1.5, fill: rgba(line, 0.18), points: { show: false }, spanGaps: false }],
      hooks: { setCursor: [showHover] },
    };
    const u = new uPlot(opts, [[], []], el);
    plot.current = u;
    const ro = new ResizeObserver(() => {
      if (el.clientWidth > 0 && el.clientWidth !== u.width) u.setSize({ width: el.clientWidth, height });
    });
    ro.observe(el);
    return () => {
      ro.disconnect();
      u.destroy();
      plot.current = null;
    };
  }, [color, height]);

  useEffect(() => {
    plot.current?.setData([times as number[], values as (number | null)[]] as uPlot.AlignedData);
  }, [times, values, color, height]);

  return (
    <div data-slot="sparkline" aria-label={label} className={`relative w-full ${className ?? ""}`}>
      <div ref={box} className="w-full" />
      <div
        ref={hover}
        data-slot="sparkline-hover"
        className="pointer-events-none absolute z-10 rounded-sm border border-border bg-popover px-1 text-[10px] whitespace-nowrap text-foreground tabular-nums"
        style={{ display: "none" }}
      />
    </div>
  );
}
