// The log tab's rules on plain data: colours from the select-graphic-
// rendition sequences containers write, the filter, how line batches and
// ring answers merge, and the toolbar's texts.

export interface LogLine {
  seq: number;
  text: string;
}
export type LogState = "connecting" | "streaming" | "ended" | "failed";
export interface LogStatus {
  state: LogState;
  message?: string;
}
export type LogMessage =
  | { kind: "status"; status: LogStatus }
  | { kind: "lines"; lines: LogLine[] }
  | { kind: "resync"; lines: LogLine[] };

// Lines a tab keeps.
export const MAX_LINES = 5000;
// Lines the tab asks for when it starts.
export const TAIL_LINES = 1000;
// Within this distance of the bottom (two rows) the view follows the end.
export const FOLLOW_SLACK_PX = 36;

export interface Segment {
  text: string;
  className: string;
}

// Foreground colours; the bright codes share the normal colour except 90.
const COLOURS: Record<number, string> = {
  30: "text-[#6b7280]",
  31: "text-status-error",
  32: "text-status-ok",
  33: "text-status-warn",
  34: "text-primary",
  35: "text-[#c586c0]",
  36: "text-[#4ec9b0]",
  37: "text-fg",
  90: "text-fg-muted",
  91: "text-status-error",
  92: "text-status-ok",
  93: "text-status-warn",
  94: "text-primary",
  95: "text-[#c586c0]",
  96: "text-[#4ec9b0]",
  97: "text-fg",
};

// Only ESC "[" digits and semicolons "m"; every other escape stays text.
const SGR = /\x1b\[([0-9;]*)m/g;

interface Style {
  colour: string | null;
  bold: boolean;
  dim: boolean;
  italic: boolean;
  underline: boolean;
}
const PLAIN: Style = { colour: null, bold: false, dim: false, italic: false, underline: false };

function apply(style: Style, params: string): Style {
  const s = { ...style };
  const codes = params === "" ? [0] : params.split(";").map((p) => (p === "" ? 0 : Number(p)));
  for (let i = 0; i < codes.length; i++) {
    const c = codes[i];
    if (c === 0) Object.assign(s, PLAIN);
    else if (c === 1) s.bold = true;
    else if (c === 2) s.dim = true;
    else if (c === 3) s.italic = true;
    else if (c === 4) s.underline = true;
    else if (c === 22) s.bold = s.dim = false;
    else if (c === 39) s.colour = null;
    else if (COLOURS[c]) s.colour = COLOURS[c];
    else if (c === 38 || c === 48 || c === 58) {
      // Extended colours carry their arguments ("5;n" or "2;r;g;b"): those
      // are not codes of their own, so 38;5;1 never turns bold.
      if (codes[i + 1] === 5) i += 2;
      else if (codes[i + 1] === 2) i += 4;
    }
    // every other code (backgrounds, blink, ...) is ignored
  }
  return s;
}

const classOf = (s: Style) =>
  [s.colour, s.bold && "font-bold", s.dim && "opacity-60", s.italic && "italic", s.underline && "underline"]
    .filter(Boolean)
    .join(" ");

// The segments of one line with their style classes; empty segments are
// dropped. A line without the escape character is one plain segment.
export function segments(text: string): Segment[] {
  if (!text.includes("\x1b")) return [{ text, className: "" }];
  const out: Segment[] = [];
  let style = PLAIN;
  let at = 0;
  for (const m of text.matchAll(SGR)) {
    if (m.index > at) out.push({ text: text.slice(at, m.index), className: classOf(style) });
    style = apply(style, m[1]);
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push({ text: text.slice(at), className: classOf(style) });
  return out;
}

export const stripSgr = (text: string) => (text.includes("\x1b") ? text.replace(SGR, "") : text);

// The filter as typed, trimmed and lower-cased; empty shows every line.
export const normalFilter = (filter: string) => filter.trim().toLowerCase();

export function filterLines(lines: readonly LogLine[], filter: string): readonly LogLine[] {
  const f = normalFilter(filter);
  if (!f) return lines;
  return lines.filter((l) => stripSgr(l.text).toLowerCase().includes(f));
}

const lastSeq = (lines: readonly LogLine[]) => (lines.length ? lines[lines.length - 1].seq : -Infinity);
const cut = (lines: LogLine[]) => (lines.length > MAX_LINES ? lines.slice(lines.length - MAX_LINES) : lines);

// A batch appends only lines newer than the newest held one: a batch that
// crossed a ring answer repeats lines the ring already brought, and rows are
// keyed by seq.
export function appendLines(held: readonly LogLine[], batch: readonly LogLine[]): LogLine[] {
  const after = lastSeq(held);
  const fresh = batch.filter((l) => l.seq > after);
  if (fresh.length === 0) return held as LogLine[];
  return cut([...held, ...fresh]);
}

// A ring answer replaces the held lines, but keeps those newer than the
// ring's last: batches that overtook the answer are not lost.
export function replaceWithRing(held: readonly LogLine[], ring: readonly LogLine[]): LogLine[] {
  const end = lastSeq(ring);
  return cut([...ring, ...held.filter((l) => l.seq > end)]);
}

export const STATUS_WORDS: Record<LogState, { word: string; className: string }> = {
  connecting: { word: "verbindet", className: "text-fg-muted" },
  streaming: { word: "live", className: "text-status-ok" },
  ended: { word: "beendet", className: "text-fg-muted" },
  failed: { word: "Fehler", className: "text-status-error" },
};

// German words in both languages.
export const counterText = (shown: number, total: number) =>
  shown === total ? `${total} Zeilen` : `${shown} von ${total} Zeilen`;

export const emptyText = (state: LogState) => (state === "connecting" ? "Verbindet…" : "Keine Ausgabe");

// Following: the view is at the end when within the slack of the bottom.
export const atEnd = (scrollTop: number, clientHeight: number, scrollHeight: number) =>
  scrollHeight - (scrollTop + clientHeight) <= FOLLOW_SLACK_PX;

export interface LogTabParams {
  context: string;
  namespace: string;
  pod: string;
  previous?: boolean;
}

// The stream a tab runs: null while the container list is unknown.
export function streamKey(tab: LogTabParams, container: string | null, known: boolean): string | null {
  if (!known) return null;
  return `${tab.context}|${tab.namespace}/${tab.pod}|${container ?? ""}|${tab.previous === true}`;
}

export const logRequest = (tab: LogTabParams, container: string | null) => ({
  namespace: tab.namespace,
  pod: tab.pod,
  container,
  follow: true,
  tailLines: TAIL_LINES,
  previous: tab.previous === true,
});
