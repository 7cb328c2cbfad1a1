import { defineConfig } from "vite";
import tailwindcss from "@tailwindcss/vite";
import { fileURLToPath } from "node:url";

// The application root with probes in place of its regions (app-harness/),
// built for the end-to-end tests, which load its one module and stylesheet
// into the page of the program in --serve in place of the interface's own.
// Never part of the application build.
export default defineConfig({
  root: fileURLToPath(new URL("./app-harness", import.meta.url)),
  plugins: [tailwindcss()],
  oxc: { jsx: { runtime: "automatic" } },
  logLevel: "warn",
  build: {
    emptyOutDir: true,
    target: "es2022",
    cssTarget: ["chrome111", "safari16.4", "firefox128"],
    cssCodeSplit: false,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 4096,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      onwarn(warning, warn) {
        if (warning.code !== "MODULE_LEVEL_DIRECTIVE") warn(warning);
      },
      output: { entryFileNames: "main.js", assetFileNames: "[name][extname]", chunkFileNames: "[name].js" },
    },
  },
});
