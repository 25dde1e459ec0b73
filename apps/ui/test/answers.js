// The double's default answers, taken from the fixtures.
export function answersFrom(fixtures) {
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
