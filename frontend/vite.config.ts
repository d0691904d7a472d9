import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

export default defineConfig({
  plugins: [react()],
  // The development server address is the one the window loads in development builds.
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The page's content policy allows fonts and scripts only from its own origin, so
    // nothing may be inlined as a data: address.
    assetsInlineLimit: 0,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    // The unit tests run beside the whole native suite; a loaded machine can take several
    // seconds for the ones that build big libraries in memory.
    testTimeout: 30000,
  },
});
