// Start-up of the main view, in order: load the app store, wait for the render, move focus
// to the default element, then start the automatic update checks.
import { nextTick } from 'vue';

import { focusDefault } from './focus.js';

export async function startMainView({ app, update, focus = focusDefault }) {
  await app.load();
  await nextTick();
  focus();
  update.startAutomaticChecks(() => !app.settings.noUpdateChecks);
}
