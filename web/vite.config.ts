/// <reference types="vitest" />
import { defineConfig, type ProxyOptions } from "vite";
import preact from "@preact/preset-vite";

// The development server forwards the API, the push socket and the thumbnails to a daemon
// on this machine; TAMBLO_API_PORT picks its port.
const target = `http://127.0.0.1:${process.env.TAMBLO_API_PORT || "3001"}`;

// A daemon that is not there is answered as a gateway does, 502, so that the dashboard can tell
// an unreachable hub from a failure the hub itself answered.
const badGateway: ProxyOptions["configure"] = (proxy) => {
  proxy.on("error", (_err, _req, res) => {
    if ("writeHead" in res && !res.headersSent && !res.writableEnded) res.writeHead(502, { "Content-Type": "text/plain" }).end();
  });
};

export default defineConfig({
  plugins: [preact()],
  server: {
    host: "127.0.0.1",
    port: 5173,
    strictPort: true,
    proxy: {
      "/api": { target, changeOrigin: true, configure: badGateway },
      "/ws": { target: target.replace(/^http/, "ws"), ws: true },
      "/snapshots": { target, changeOrigin: true, configure: badGateway },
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
