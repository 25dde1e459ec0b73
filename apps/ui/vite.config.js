import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';
import { fileURLToPath } from 'node:url';

import { licences } from './build/licences.js';

// One page, one script bundle and one style sheet under /assets/; templates are compiled
// here because the page's policy forbids evaluating code.
export default defineConfig({
  plugins: [
    vue(),
    licences({
      output: process.env.OMBRAFELL_LICENCES_OUT,
      ownLicence: fileURLToPath(new URL('./LICENCE.txt', import.meta.url)),
    }),
  ],
  base: '/',
  build: {
    outDir: process.env.OMBRAFELL_UI_OUT || 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    cssCodeSplit: false,
    modulePreload: false,
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.js'],
  },
});
