import { expect, it } from "vitest";
import { renderToString } from "react-dom/server";
import { useSidebar } from "./sidebar";

it("useSidebar outside a provider throws", () => {
  function Probe() {
    useSidebar();
    return null;
  }
  expect(() => renderToString(<Probe />)).toThrow(new Error("useSidebar must be used within a SidebarProvider."));
});
