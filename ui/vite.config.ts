import { defineConfig } from "vitest/config";
import preact from "@preact/preset-vite";

// The server serves static/ unchanged; the build writes index.html and assets/
// there and leaves every other shipped file (pet page, office canvas) alone.
export default defineConfig({
  plugins: [preact()],
  base: "/static/",
  build: {
    outDir: "../static",
    emptyOutDir: false,
    assetsDir: "assets",
    target: "es2020",
    sourcemap: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/app.js",
        chunkFileNames: "assets/[name].js",
        assetFileNames: "assets/app[extname]",
      },
    },
  },
  server: {
    proxy: { "/api": "http://127.0.0.1:8787" },
  },
  test: {
    environment: "jsdom",
    include: ["test/**/*.test.ts", "test/**/*.test.tsx"],
  },
});
