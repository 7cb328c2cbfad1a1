// Failures of the interface reach the back end's log (target "frontend");
// when the back end cannot take them they go to the browser console. None of
// these functions ever throws.
import type { Invoke } from "./commands";

export const BOOT_UA_CHARS = 60;

// The page address without its query and fragment: whatever a query carries
// (the --serve token on the first load) never reaches the log.
export function pageAddress(href: string): string {
  try {
    const u = new URL(href);
    return u.origin === "null" ? `${u.protocol}//${u.host}${u.pathname}` : u.origin + u.pathname;
  } catch {
    return href.split(/[?#]/, 1)[0];
  }
}

export function bootInfo(userAgent: string, href: string): string {
  return `${userAgent.slice(0, BOOT_UA_CHARS)} · ${pageAddress(href)}`;
}

// "message (script:line)" for an uncaught error.
export function errorEventText(e: { message?: unknown; filename?: unknown; lineno?: unknown }): string {
  return `${String(e.message ?? "")} (${String(e.filename ?? "")}:${String(e.lineno ?? 0)})`;
}

export function rejectionText(reason: unknown): string {
  let text: string;
  try {
    text = String(reason);
  } catch {
    text = Object.prototype.toString.call(reason);
  }
  return "unhandled rejection: " + text;
}

export interface ReportEnv {
  invoke: Invoke;
  console: Pick<Console, "error" | "info">;
  userAgent: () => string;
  href: () => string;
  addEventListener: (type: "error" | "unhandledrejection", fn: (e: Event) => void) => void;
}

export function makeReporting(env: ReportEnv) {
  const reportError = async (message: string): Promise<void> => {
    try {
      await env.invoke("report_frontend_error", { message });
    } catch {
      env.console.error(message);
    }
  };

  const reportBoot = async (): Promise<void> => {
    const info = bootInfo(env.userAgent(), env.href());
    try {
      await env.invoke("report_frontend_boot", { info });
    } catch {
      env.console.info(`orvu k8s interface loaded outside the shell: ${info}`);
    }
  };

  let installed = false;
  const installErrorReporting = (): void => {
    if (installed) return;
    installed = true;
    // Listeners only: the browser's own handling (the console line) stays.
    env.addEventListener("error", (e) => {
      void reportError(errorEventText(e as ErrorEvent));
    });
    env.addEventListener("unhandledrejection", (e) => {
      void reportError(rejectionText((e as PromiseRejectionEvent).reason));
    });
  };

  return { reportError, reportBoot, installErrorReporting };
}
