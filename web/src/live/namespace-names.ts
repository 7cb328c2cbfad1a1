// The namespace names a context offers for filtering. Free of React.
import type { ResourceRow, SubStatus } from "./types";

// The page's locale-aware comparison.
export const compareText = (a: string, b: string): number => a.localeCompare(b);

// The names of the Namespace rows; when listing Namespaces is forbidden, the
// distinct namespaces of the rows the calling view already shows.
export function namespaceNames(
  status: SubStatus,
  namespaceRows: readonly ResourceRow[],
  fallbackRows: readonly ResourceRow[],
): string[] {
  let names: string[];
  if (status.state === "forbidden") {
    const seen = new Set<string>();
    for (const r of fallbackRows) if (r.namespace) seen.add(r.namespace);
    names = [...seen];
  } else {
    names = namespaceRows.map((r) => r.name);
  }
  return names.sort(compareText);
}
