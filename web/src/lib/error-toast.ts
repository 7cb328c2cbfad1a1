import { toast } from "sonner";

// A rejected command carries the back end's text, already in the user's
// language: it is shown as it came. Anything else (a thrown Error of the
// page itself) shows its message.
export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

export function toastError(err: unknown): void {
  toast.error(errorText(err));
}
