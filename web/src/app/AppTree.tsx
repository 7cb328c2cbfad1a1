// The whole interface as the page mounts it, from outside in: the error
// boundary, the tooltip provider (tooltips open after 400 ms), the namespace
// filter store and the application root.
import { StrictMode } from "react";
import { TooltipProvider } from "../components/ui/tooltip";
import { AppRoot } from "./AppRoot";
import { ErrorBoundary } from "./ErrorBoundary";
import { NamespaceFilterProvider } from "../live/namespace-filter";
import { appRegions, RegionsProvider, type Regions } from "./regions";
import { bridgeServices, ServicesProvider, type RootServices } from "./services";

export const TOOLTIP_DELAY_MS = 400;

export function AppTree({
  services = bridgeServices,
  regions = appRegions,
}: {
  services?: RootServices;
  regions?: Regions;
}) {
  return (
    <StrictMode>
      <ServicesProvider value={services}>
        <RegionsProvider value={regions}>
          <ErrorBoundary report={(message) => void services.reportError(message)}>
            <TooltipProvider delayDuration={TOOLTIP_DELAY_MS}>
              <NamespaceFilterProvider>
                <AppRoot />
              </NamespaceFilterProvider>
            </TooltipProvider>
          </ErrorBoundary>
        </RegionsProvider>
      </ServicesProvider>
    </StrictMode>
  );
}
