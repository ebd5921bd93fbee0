/// <reference types="vitest" />
import { defineConfig } from "vite";
import preact from "@preact/preset-vite";

// The development server forwards the API, the push socket and the thumbnails to a daemon
// on this machine; TAMBLO_API_PORT picks its port.
const target = `http://127.0.0.1:${process.env.TAMBLO_API_PORT || "3001"}`;

export default defineConfig({
  plugins: [preact()],
  server: {
    host: "127.0.0.1",
    port: 5173,
    strictPort: true,
    proxy: {
      "/api": { target, changeOrigin: true },
      "/ws": { target: target.replace(/^http/, "ws"), ws: true },
      "/snapshots": { target, changeOrigin: true },
    },
  },
  build: {
    outDir: "dist",
    assetsDir: "assets",
    emptyOutDir: true,
    sourcemap: false,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
  },
});
