// Loaded lazily: restarting the application is rare, so its code stays out of
// the main module.
export async function restartApplication(invoke: (cmd: string, args?: unknown) => Promise<unknown>): Promise<void> {
  await invoke("plugin:process|restart");
}
