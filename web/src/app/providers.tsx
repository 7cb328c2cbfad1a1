// Values the application root hands to every descendant.
import { createContext, useContext } from "react";
import type { AlertsByContext } from "./regions";

// Whether the assistant is switched on: views hide what concerns it otherwise.
const AssistantEnabledContext = createContext(true);
export const AssistantEnabledProvider = AssistantEnabledContext.Provider;
export const useAssistantEnabled = () => useContext(AssistantEnabledContext);

// The firing alerts of every context, by context id.
const FiringAlertsContext = createContext<AlertsByContext>({});
export const FiringAlertsProvider = FiringAlertsContext.Provider;
export const useFiringAlerts = () => useContext(FiringAlertsContext);
