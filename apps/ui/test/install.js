// Installs the shell double as the page's bridge, answering from the fixtures by default.
import './shell-double.js';
import { answersFrom } from './answers.js';
import * as fixtures from './fixtures/index.js';

export function defaultAnswers() {
  return answersFrom(fixtures);
}

export function installDouble(defaults = defaultAnswers()) {
  const double = globalThis.OmbrafellShellDouble.create({ defaults });
  window.__OMBRAFELL__ = double.bridge;
  return double;
}

export function removeDouble() {
  delete window.__OMBRAFELL__;
}

export { fixtures };
