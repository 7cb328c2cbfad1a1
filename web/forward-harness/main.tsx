// The program's own interface, with one addition for the end-to-end tests of
// port-forwards: window.orvuOpenForward opens the forward dialog on a target,
// as the row menu of a Pod or Service list does once that menu is shown.
// Built and loaded only by the end-to-end tests (e2e/forward.e2e.mjs).
import "../src/ipc";
import { createRoot } from "react-dom/client";
import "../src/styles.css";
import "../src/live/page-access";
import { AppTree } from "../src/app/AppTree";
import { appRegions, type WorkspaceProps } from "../src/app/regions";
import { Workspace } from "../src/workspace/Workspace";
import { useOpenForward } from "../src/forward/ForwardDialog";

function WorkspaceWithOpener(props: WorkspaceProps) {
  const open = useOpenForward();
  Object.assign(window, { orvuOpenForward: open });
  return <Workspace {...props} />;
}

createRoot(document.getElementById("root")!).render(
  <AppTree regions={{ ...appRegions, workspace: WorkspaceWithOpener }} />,
);
