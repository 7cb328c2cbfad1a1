// How any view inside the application opens a workspace tab: the root
// provides its request function, which hands the descriptor to the workspace
// (focus an existing tab, replace the current list, or add one).
import { createContext, useContext } from "react";
import type { WorkspaceTab } from "../app/types";

export type OpenTab = (tab: WorkspaceTab, newTab: boolean) => void;

const OpenTabContext = createContext<OpenTab>(() => {});
export const OpenTabProvider = OpenTabContext.Provider;
export const useOpenTab = (): OpenTab => useContext(OpenTabContext);
