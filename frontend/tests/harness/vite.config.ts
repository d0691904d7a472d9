import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

// Builds the harness page on its own; the application's build never includes it.
export default defineConfig({
  root: __dirname,
  base: "./",
  plugins: [react()],
  build: { emptyOutDir: true, assetsInlineLimit: 0 },
});
