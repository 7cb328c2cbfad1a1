// The bridge comes first: it takes the --serve token out of the address bar
// before anything else reads `location`.
import { installErrorReporting, invoke, reportBoot } from "./ipc";
import { createRoot } from "react-dom/client";
import "./styles.css";
import { AppTree } from "./app/AppTree";
import { toastError } from "./lib/error-toast";
import "./live/page-access";

// The restart module imports invoke from here; it is this module's only export.
export { invoke };

// Restarting is rare; its module is loaded only when asked for. Reachable from
// the window so that a page whose views failed to render can still restart.
const loadRestart = () => import("./restart");
Object.defineProperty(window, "orvuLoadRestart", { value: loadRestart });

// The common reaction to a failed command, reachable for the end-to-end tests.
Object.defineProperty(window, "orvuToastError", { value: toastError });

// Failures are reported from the first moment; the boot record does not hold
// up the first render.
installErrorReporting();
void reportBoot();
createRoot(document.getElementById("root")!).render(<AppTree />);
