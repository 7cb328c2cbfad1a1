// The bridge comes first: it takes the --serve token out of the address bar
// before anything else reads `location`.
import "./ipc";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles.css";
import { App } from "./App";

// Restarting is rare; its module is loaded only when asked for. Reachable from
// the window so that a page whose views failed to render can still restart.
const loadRestart = () => import("./restart");
Object.defineProperty(window, "orvuLoadRestart", { value: loadRestart });

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
