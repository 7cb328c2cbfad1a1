import { defineConfig } from "vite";
import tailwindcss from "@tailwindcss/vite";

// The back end embeds exactly four files: the page, the main module, one small
// lazily loaded module and the stylesheet. Everything else (fonts, icons, images)
// is inlined, and no further chunks may appear: scripts/embed.mjs refuses any
// other output, so a new dynamic import fails the build instead of going missing.
export default defineConfig({
  plugins: [tailwindcss()],
  // The development server a development build of the window loads; the
  // loopback address and fixed port are the ones that build expects.
  server: { host: "127.0.0.1", port: 5173, strictPort: true },
  oxc: { jsx: { runtime: "automatic" } },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    // Tailwind CSS 4's own browser baseline. Older CSS targets would make the
    // minifier rewrite the theme's oklch colours into hex and lab fallbacks.
    cssTarget: ["chrome111", "safari16.4", "firefox128"],
    cssCodeSplit: false,
    assetsInlineLimit: Number.MAX_SAFE_INTEGER,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    // One main module by design (see above), so its size is no reason to warn.
    chunkSizeWarningLimit: 4096,
    rolldownOptions: {
      // "use client" in the component libraries means nothing in a page
      // rendered only in the browser.
      onwarn(warning, warn) {
        if (warning.code !== "MODULE_LEVEL_DIRECTIVE") warn(warning);
      },
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
});
