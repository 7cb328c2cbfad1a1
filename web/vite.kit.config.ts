import { defineConfig } from "vite";
import tailwindcss from "@tailwindcss/vite";
import { fileURLToPath } from "node:url";

const page = (name: string) => fileURLToPath(new URL(`./kit-harness/${name}`, import.meta.url));

// A page built only for the component tests (kit-tests/): every primitive of
// the kit with the theme, rendered in a real browser. Never part of the
// application build.
export default defineConfig({
  root: fileURLToPath(new URL("./kit-harness", import.meta.url)),
  plugins: [tailwindcss()],
  oxc: { jsx: { runtime: "automatic" } },
  logLevel: "warn",
  build: {
    emptyOutDir: true,
    target: "es2022",
    cssTarget: ["chrome111", "safari16.4", "firefox128"],
    reportCompressedSize: false,
    chunkSizeWarningLimit: 4096,
    rolldownOptions: {
      // The kit's page, and the live-data pieces, the context views, the
      // update badge, the resource table, the list tab, the settings dialog,
      // the status bar's forward list, the command palette and the shell and
      // log tabs, the YAML editor, the cluster overview and the alert views on
      // pages of their own.
      input: {
        main: page("index.html"),
        live: page("live.html"),
        contexts: page("contexts.html"),
        update: page("update.html"),
        table: page("table.html"),
        listtab: page("listtab.html"),
        settings: page("settings.html"),
        palette: page("palette.html"),
        forward: page("forward.html"),
        preview: page("preview.html"),
        podtabs: page("podtabs.html"),
        editor: page("editor.html"),
        overview: page("overview.html"),
        alerts: page("alerts.html"),
      },
      onwarn(warning, warn) {
        if (warning.code !== "MODULE_LEVEL_DIRECTIVE") warn(warning);
      },
    },
  },
});
