// Loaded lazily: restarting the application (after an installed update) is
// rare, so its code stays out of the main module. It takes the bridge's
// invoke from the main module, whose only export that is.
import { invoke } from "./main";

export async function relaunch(): Promise<void> {
  await invoke("plugin:process|restart");
}
