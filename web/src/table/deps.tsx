// How the table reaches the shell for its export: the save dialog and the
// file write of the page's command layer, unless a surrounding provider hands
// it others (the component harness scripts them that way).
import { createContext, useContext, type ReactNode } from "react";
import { commands, invoke } from "../ipc";

export interface SaveDialogOptions {
  defaultPath: string;
  filters: { name: string; extensions: string[] }[];
}

export interface TableDeps {
  // The native save dialog: the chosen path, or null when cancelled.
  saveFile(options: SaveDialogOptions): Promise<string | null>;
  writeTextFile(path: string, contents: string): Promise<unknown>;
}

export const pageTableDeps: TableDeps = {
  saveFile: (options) => invoke<string | null>("plugin:dialog|save", { options }),
  writeTextFile: (path, contents) => commands.contexts.writeTextFile(path, contents),
};

const TableDepsContext = createContext<TableDeps>(pageTableDeps);

export function TableDepsProvider({ value, children }: { value: TableDeps; children?: ReactNode }) {
  return <TableDepsContext.Provider value={value}>{children}</TableDepsContext.Provider>;
}

export const useTableDeps = () => useContext(TableDepsContext);
