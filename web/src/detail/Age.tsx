// Age texts that move on with the page's one-second clock; only the text
// itself re-renders, never the list around it.
import { useSecondClock } from "../table/clock";
import { ageText } from "../table/format";
import { changeAgeText } from "./logic";

// The age of a timestamp text ("—" without one).
export function Age({ createdAt }: { createdAt: string | null | undefined }) {
  return <>{ageText(createdAt, useSecondClock())}</>;
}

// The age of a time in whole seconds since the epoch.
export function ChangeAge({ at }: { at: number }) {
  return <>{changeAgeText(at, useSecondClock())}</>;
}
