// Sharing this PC through the streaming engine: the host set-up, the `serve` child that
// every `OwnHost` shares, the engine's `guests` subcommand when nothing is shared, and the
// network worker for the router.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/backend.hpp"
#include "core/own/process.hpp"

namespace ombrafell_core::own::host {

// The engine port every host listens on.
inline constexpr std::uint16_t port = 47910;

// The `--controllers` word of a controller setting.
std::string_view controllers_word(backend::ControllerEmulation controllers);
// The engine's "pin" reply object as the shell's PIN state.
backend::PinOfferState pin_state(const process::Json& pin);
// The engine's `status` reply as the shell's host status (the network fields aside).
backend::HostStatus host_status(const process::Json& reply);

class OwnHost final : public backend::HostBackend {
public:
    explicit OwnHost(std::filesystem::path app_data) : app_data_(std::move(app_data)) {}

    Status prepare(bool direct, backend::ControllerEmulation controllers, const ConsentCallback& consent) override;
    Result<backend::HostStatus> status() override;
    Result<backend::PinOfferState> offer_pin(const backend::Pin& pin, const std::string& guest_name) override;
    Status answer_guest(bool allow) override;
    Result<std::vector<backend::Guest>> guests() override;
    Status remove_guest(const std::string& id) override;
    Status stop() override;
    Status remove() override;

    // The empty file that says this app installed the gamepad driver.
    std::filesystem::path marker() const;

private:
    Result<process::Json> request(nlohmann::ordered_json object);
    bool sharing();

    std::filesystem::path app_data_;
};

// The engine's `guests` subcommand, removing `fingerprint` when given; the reply in the
// shape of the engine's `guests` and `remove` replies. An engine that fails without an
// `error` event (a crash) is `Failed`; one that runs past `limit` is ended, and `Timeout`.
Result<process::Json> offline_guests(const std::filesystem::path& app_data,
                                     const std::optional<std::string>& fingerprint,
                                     std::chrono::nanoseconds limit = process::short_run_limit);

}  // namespace ombrafell_core::own::host
