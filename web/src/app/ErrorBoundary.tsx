// Catches a rendering failure anywhere below it: the failure goes to the back
// end's log and the window shows an error page with a retry button instead
// of going blank. It sits outside the localisation provider, so its texts
// follow the page-wide current language.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { translate, currentLang } from "../i18n";

export interface ErrorBoundaryProps {
  children?: ReactNode;
  report(message: string): void;
}

interface State {
  error: Error | null;
}

function asError(value: unknown): Error {
  return value instanceof Error ? value : new Error(String(value));
}

// The record sent to the log: the message, a line break and the component
// stack (empty when the renderer gives none).
export function crashReport(error: unknown, componentStack: string | null | undefined): string {
  return `${asError(error).message}\n${componentStack ?? ""}`;
}

export class ErrorBoundary extends Component<ErrorBoundaryProps, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: asError(error) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    try {
      this.props.report(crashReport(error, info.componentStack));
    } catch {
      // Reporting never takes the error page down with it.
    }
  }

  render(): ReactNode {
    const { error } = this.state;
    if (!error) return this.props.children;
    const lang = currentLang();
    return (
      <div role="alert" data-slot="crash" className="flex h-screen flex-col gap-3 overflow-auto bg-background p-6 text-xs">
        <h1 className="text-sm font-semibold text-destructive">{translate(lang, "error.crashed")}</h1>
        <pre className="font-mono break-words whitespace-pre-wrap text-muted-foreground">
          {`${error.message}\n\n${error.stack ?? ""}`}
        </pre>
        <div>
          <button
            type="button"
            className="rounded-md border border-border px-3 py-1 hover:bg-accent"
            onClick={() => this.setState({ error: null })}
          >
            {translate(lang, "error.retry")}
          </button>
        </div>
      </div>
    );
  }
}
