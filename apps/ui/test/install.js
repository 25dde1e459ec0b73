// Installs the shell double as the page's bridge, answering from the fixtures by default.
import './shell-double.js';
import * as fixtures from './fixtures/index.js';

export function defaultAnswers() {
  return {
    app_info: fixtures.appInfo,
    settings_get: fixtures.settings,
    host_status: fixtures.hostStatus.settled,
    local_addresses: fixtures.localAddresses,
    host_guests: fixtures.guests,
    update_check: fixtures.updateStatus,
    router_ports: fixtures.routerPorts,
    licences: JSON.stringify(fixtures.licences),
    controllers_list: [],
  };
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
