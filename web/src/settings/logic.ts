// The pure rules of the settings dialog: how the typed safety limits become
// numbers and which note the bind address field shows.

// The loopback address forwards bind to unless the user chooses another.
export const LOCAL_BIND = "127.0.0.1";

// The typed text as a number, or `fallback` when it is not one. A decimal,
// negative or too large value is passed on as typed: the back end refuses
// it with its own message, and the field then shows the stored value again.
export function numberOr(text: string, fallback: number): number {
  if (text.trim() === "") return fallback;
  const n = Number(text);
  return Number.isNaN(n) ? fallback : n;
}

// Token budget per conversation: 0 when empty or not a number.
export const budgetFromText = (text: string): number => numberOr(text, 0);

// Steps per task: 1 when empty, 0 or not a number (a limit of no steps would
// stop every task before it starts).
export function stepsFromText(text: string): number {
  const n = numberOr(text, 1);
  return n === 0 ? 1 : n;
}

// Whether forwards bound to the typed address can be reached from elsewhere.
export function bindExposed(text: string): boolean {
  const t = text.trim();
  return t !== "" && t !== LOCAL_BIND;
}

// What leaving the bind address field stores: nothing when the trimmed text
// is the stored address, else the trimmed text, or the loopback address for
// an empty field.
export function bindToStore(text: string, stored: string): string | null {
  const t = text.trim();
  if (t === stored) return null;
  return t === "" ? LOCAL_BIND : t;
}
