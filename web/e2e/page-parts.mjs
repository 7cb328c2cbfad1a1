// Locators of the program's page that several end-to-end files use, and a
// wait for one of them that names what it waited for.

export const slot = (page, name) => page.locator(`[data-slot="${name}"]`);
export const entry = (page, key) => page.locator(`[data-entry="${key}"]`);
// The visible list tab's table, and one of its rows by name.
export const table = (page) => page.locator('[data-slot="tab-view"][data-kind="resourceList"]:visible [data-slot="resource-table"]');
export const rowOf = (page, name) => table(page).locator(`[role="row"][data-row-name="${name}"]`);
export const toastWith = (page, text) => page.locator("[data-sonner-toast]", { hasText: text });

// Waits up to 30 s for the locator to reach `state`; the failure names `what`.
export async function shown(locator, what, state = "visible") {
  try {
    await locator.waitFor({ state, timeout: 30_000 });
  } catch (e) {
    throw new Error(`timed out waiting for ${what} (${e.message.split("\n")[0]})`);
  }
}
