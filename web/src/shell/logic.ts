// The shell tab's rules on plain data: what the terminal is written on a
// status, how keystrokes and output travel, and which status an answer of
// start_shell may set.

export type ShellState = "connecting" | "running" | "ended" | "failed";
export interface ShellStatus {
  state: ShellState;
  message?: string;
}

export type ShellMessage = { kind: "output"; base64: string } | { kind: "status"; status: ShellStatus };

// The terminal's settings; its own line buffer is apart from the back end's
// byte scrollback.
export const TERMINAL_OPTIONS = {
  fontSize: 12,
  fontFamily: "ui-monospace, SFMono-Regular, Menlo, monospace",
  cursorBlink: true,
  theme: { background: "#16181f", foreground: "#e8e9ee", cursor: "#4f8cff", selectionBackground: "#4f8cff55" },
  scrollback: 5000,
} as const;

const GREY = "\x1b[90m";
const RED = "\x1b[31m";
const RESET = "\x1b[0m";

// Fixed German texts, the same in both languages.
export const ENDED_TEXT = "— Sitzung beendet —";
export const NOT_RESTORED = [
  "Sitzung nicht wiederhergestellt — die Shell endete mit der Anwendung.",
  "Oben rechts auf „Verbinden“ für eine neue Sitzung.",
];

export const failedText = (message: string) => `\r\n${RED}${message}${RESET}`;

// What a status message writes into the terminal: the end line in grey, a
// failure's message in red, nothing else.
export function statusText(status: ShellStatus): string {
  if (status.state === "ended") return `\r\n${GREY}${ENDED_TEXT}${RESET}`;
  if (status.state === "failed") return failedText(status.message ?? "");
  return "";
}

export const restoredText = () => NOT_RESTORED.map((l) => `${GREY}${l}${RESET}`).join("\r\n");

// Keystrokes: UTF-8, then base64.
export function encodeInput(data: string): string {
  let bin = "";
  for (const b of new TextEncoder().encode(data)) bin += String.fromCharCode(b);
  return btoa(bin);
}

export function decodeOutput(base64: string): Uint8Array {
  const bin = atob(base64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// The answer of start_shell carries "connecting"; it is taken only while no
// status message has arrived, since a message that beat the answer is newer
// (a running shell would otherwise be shown as connecting for good).
export const statusAfterAnswer = (answered: ShellStatus, current: ShellStatus, heardOnChannel: boolean): ShellStatus =>
  heardOnChannel ? current : answered;

export type Tone = "muted" | "ok" | "error";
export const BADGES: Record<ShellState, { label: string; tone: Tone }> = {
  connecting: { label: "verbindet", tone: "muted" },
  running: { label: "verbunden", tone: "ok" },
  ended: { label: "beendet", tone: "muted" },
  failed: { label: "Fehler", tone: "error" },
};

export const reconnectLabel = (autoConnect: boolean) => (autoConnect ? "Neu verbinden" : "Verbinden");
export const canReconnect = (state: ShellState) => state === "ended" || state === "failed";
