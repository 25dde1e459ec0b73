/*
 * Emulates the gamepad driver's side of the device seam in memory: the device list, paths opened
 * into numbered handles, and control requests that are recorded, failed when scripted, then
 * checked and served. Each request must carry a header that starts with its own size; serve then
 * reads fields at fixed offsets to create, destroy and feed pads kept per slot, and to hand out
 * queued output records. One mutex guards all script, record and pad state.
 */
#include "stream/tests/support/pad_driver_double.hpp"

#include <algorithm>
#include <cstring>

namespace ombrafell_test {
namespace {

namespace si = ombrafell_stream::windows::stand_in;

// Reads four bytes as little-endian: bytes 30 00 00 00 at the offset give 48.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | b[at + i];
    return v;
}
std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::int16_t i16_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::int16_t>(u16_at(b, at));
}
// Writes the low `bytes` bytes of v little-endian; put(b, 4, 2, 2) stores 02 00 at offsets 4 and
// 5.
void put(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::error_code bad_buffer() { return std::make_error_code(std::errc::invalid_argument); }
std::error_code bad_parameter() { return std::make_error_code(std::errc::invalid_argument); }
std::error_code too_small() { return std::make_error_code(std::errc::no_buffer_space); }
std::error_code denied() { return std::make_error_code(std::errc::permission_denied); }
std::error_code not_found() { return std::make_error_code(std::errc::no_such_device); }
std::error_code nothing_pending() { return std::make_error_code(std::errc::no_message_available); }
std::error_code unsupported() { return std::make_error_code(std::errc::not_supported); }

// The record sizes of the codes that take an input record.
std::optional<std::size_t> input_size(std::uint32_t code) {
    // serve refuses a code missing here before any header check; the sizes are exact, so a longer
    // or shorter record is a bad buffer.
    switch (code) {
        case 0x22E000: return 8;
        case 0x22E004: return 16;
        case 0x22E008: return 12;
        case 0x22E00C: return 28;
        case 0x22E010: return 12;
        case 0x22E014: return 22;
        case 0x22E018: return 28;
        case 0x22E01C: return 16;
        default: return std::nullopt;
    }
}

}  // namespace

void PadDriverDouble::set_devices(std::vector<std::u16string> paths) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(paths);
}
void PadDriverDouble::set_list_results(std::uint32_t size_result, std::uint32_t list_result) {
    std::lock_guard lock(mutex_);
    size_result_ = size_result;
    list_result_ = list_result;
}
void PadDriverDouble::set_unterminated_list(bool on) {
    std::lock_guard lock(mutex_);
    unterminated_ = on;
}
void PadDriverDouble::set_open_error(std::optional<std::error_code> error) {
    std::lock_guard lock(mutex_);
    open_error_ = error;
}
void PadDriverDouble::set_query_reply(std::uint16_t lowest, std::uint16_t highest, std::uint32_t models) {
    std::lock_guard lock(mutex_);
    lowest_ = lowest;
    highest_ = highest;
    models_ = models;
}
void PadDriverDouble::fail(std::uint32_t code, std::error_code error) {
    std::lock_guard lock(mutex_);
    failures_[code] = error;
}
void PadDriverDouble::clear_failures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
}
void PadDriverDouble::push_output(std::uint32_t slot, std::uint16_t kind, std::vector<std::uint8_t> payload) {
    std::lock_guard lock(mutex_);
    // Builds a 48-byte record: its own size 48, the 16-bit value 2, then slot at 8, kind at 12,
    // payload length at 14 and payload from 16.
    std::array<std::uint8_t, 48> record{};
    put(record, 0, 48, 4);
    put(record, 4, 2, 2);
    put(record, 8, slot, 4);
    put(record, 12, kind, 2);
    // Payloads beyond 32 bytes are cut to fit the record: a 40-byte payload keeps its first 32
    // bytes and stores length 32.
    payload.resize(std::min<std::size_t>(payload.size(), 32));
    put(record, 14, static_cast<std::uint32_t>(payload.size()), 2);
    std::copy(payload.begin(), payload.end(), record.begin() + 16);
    outputs_[slot].push_back(record);
}

std::vector<PadDriverDouble::Request> PadDriverDouble::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}
std::size_t PadDriverDouble::request_count(std::uint32_t code) const {
    std::lock_guard lock(mutex_);
    return std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.code == code; });
}
std::vector<std::u16string> PadDriverDouble::opened_paths() const {
    std::lock_guard lock(mutex_);
    return opened_;
}
std::size_t PadDriverDouble::open_handles() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}
std::size_t PadDriverDouble::list_calls() const {
    std::lock_guard lock(mutex_);
    return list_calls_;
}
std::map<std::uint32_t, PadDriverDouble::Pad> PadDriverDouble::pads() const {
    std::lock_guard lock(mutex_);
    return pads_;
}

// Each path is followed by a NUL, and the list ends with one more: paths "a" and "bc" give a NUL b
// c NUL NUL, six units, while no paths give a single NUL. Both callers hold mutex_.
std::vector<char16_t> PadDriverDouble::list_units() const {
    std::vector<char16_t> units;
    for (const auto& path : devices_) {
        units.insert(units.end(), path.begin(), path.end());
        units.push_back(u'\0');
    }
    units.push_back(u'\0');
    if (unterminated_) std::replace(units.begin(), units.end(), u'\0', u'x');
    return units;
}

std::uint32_t PadDriverDouble::interface_list_size(std::uint32_t& units, const ombrafell_stream::windows::Guid& guid,
                                                   std::uint32_t flags) {
    std::lock_guard lock(mutex_);
    ++list_calls_;
    // {27DEBBF5-1D1E-4E9C-906D-D104B1418B2B}, present devices only.
    const ombrafell_stream::windows::Guid expected{
        0x27DEBBF5, 0x1D1E, 0x4E9C, {0x90, 0x6D, 0xD1, 0x04, 0xB1, 0x41, 0x8B, 0x2B}};
    // Any other interface or nonzero flags gets a one-unit size and success; only the expected
    // query reports the real list size and the scripted result.
    if (guid != expected || flags != 0) {
        units = 1;
        return si::CR_SUCCESS;
    }
    units = static_cast<std::uint32_t>(list_units().size());
    return size_result_;
}

std::uint32_t PadDriverDouble::interface_list(const ombrafell_stream::windows::Guid&, std::span<char16_t> buffer,
                                              std::uint32_t) {
    std::lock_guard lock(mutex_);
    if (list_result_ != si::CR_SUCCESS) return list_result_;
    auto units = list_units();
    // The buffer must hold every unit, including the closing NUL, or the call reports it too small
    // and writes nothing.
    if (buffer.size() < units.size()) return si::CR_BUFFER_SMALL;
    std::copy(units.begin(), units.end(), buffer.begin());
    return si::CR_SUCCESS;
}

PadDriverDouble::Handle PadDriverDouble::create_file(std::u16string_view path, std::error_code& error) {
    std::lock_guard lock(mutex_);
    opened_.emplace_back(path);
    // A scripted open error fails every path, even present ones; without one, only paths in the
    // device list open. Every attempted path is recorded first.
    if (open_error_ || std::find(devices_.begin(), devices_.end(), path) == devices_.end()) {
        error = open_error_.value_or(std::make_error_code(std::errc::no_such_file_or_directory));
        return si::invalid_handle_value;
    }
    // Handles count up from 0x100 and are never reused within one double.
    auto handle = next_handle_++;
    open_.push_back(handle);
    return handle;
}

bool PadDriverDouble::close_handle(Handle handle) {
    std::lock_guard lock(mutex_);
    auto it = std::find(open_.begin(), open_.end(), handle);
    if (it == open_.end()) return false;
    open_.erase(it);
    // Closing a handle unplugs every pad made through it.
    std::erase_if(pads_, [&](const auto& entry) { return entry.second.owner == handle; });
    return true;
}

bool PadDriverDouble::device_io_control(Handle handle, std::uint32_t code, std::span<const std::uint8_t> input,
                                        std::span<std::uint8_t> output, std::uint32_t& returned,
                                        std::error_code& error) {
    std::lock_guard lock(mutex_);
    // The request is recorded before any check, so failed and refused requests also show up in
    // requests().
    requests_.push_back(Request{handle, code, {input.begin(), input.end()}, output.size()});
    returned = 0;
    // Scripted failures come before the handle check, so they apply even to closed or unknown
    // handles.
    if (auto failure = failures_.find(code); failure != failures_.end()) {
        error = failure->second;
        return false;
    }
    if (std::find(open_.begin(), open_.end(), handle) == open_.end()) {
        error = std::make_error_code(std::errc::bad_file_descriptor);
        return false;
    }
    if (auto failed = serve(handle, code, input, output, returned)) {
        error = *failed;
        return false;
    }
    return true;
}

std::optional<std::error_code> PadDriverDouble::serve(Handle handle, std::uint32_t code,
                                                      std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                                      std::uint32_t& returned) {
    auto size = input_size(code);
    if (!size) return std::make_error_code(std::errc::function_not_supported);
    // The input must be exactly the size listed for its code, start with that size as a 32-bit
    // value, and then hold 2 and 0 as 16-bit values; otherwise it is a bad buffer.
    if (in.size() != *size || u32_at(in, 0) != in.size() || u16_at(in, 4) != 2 || u16_at(in, 6) != 0) {
        return bad_buffer();
    }
    switch (code) {
        case 0x22E000: {  // query
            if (out.size() < 28) return too_small();
            put(out, 0, 28, 4);
            put(out, 4, 2, 2);
            put(out, 6, 0, 2);
            put(out, 8, lowest_, 2);
            put(out, 10, highest_, 2);
            put(out, 12, models_, 4);
            put(out, 16, 63, 4);
            put(out, 20, 16, 4);
            put(out, 24, 0, 4);
            returned = 28;
            return std::nullopt;
        }
        case 0x22E004: {  // create
            auto slot = u32_at(in, 8);
            auto model = u16_at(in, 12);
            // Slots run 0 to 15, and the 16-bit field after the model must be 0.
            if (u16_at(in, 14) != 0 || slot > 15) return bad_parameter();
            // Model m is accepted only when bit m-1 of the query's model mask is set: model 3
            // checks bit 2.
            if (model < 1 || model > 32 || (models_ >> (model - 1) & 1) == 0) return unsupported();
            // A slot already in use by any handle is busy; a new pad records its creating handle
            // as owner.
            if (pads_.count(slot) != 0) return std::make_error_code(std::errc::device_or_resource_busy);
            pads_[slot] = Pad{handle, model, {}};
            return std::nullopt;
        }
        case 0x22E008: {  // destroy
            auto slot = u32_at(in, 8);
            if (slot > 15) return bad_parameter();
            auto pad = pads_.find(slot);
            if (pad == pads_.end()) return not_found();
            // Another handle's pad is denied rather than removed; a removed pad also drops its
            // queued outputs.
            if (pad->second.owner != handle) return denied();
            pads_.erase(pad);
            outputs_.erase(slot);
            return std::nullopt;
        }
        case 0x22E00C: {  // submit
            auto slot = u32_at(in, 8);
            if (u16_at(in, 26) != 0 || slot > 15) return bad_parameter();
            auto pad = pads_.find(slot);
            // Unlike destroy, this request reports another handle's pad as not found.
            if (pad == pads_.end() || pad->second.owner != handle) return not_found();
            pad->second.states.push_back(
                State{u32_at(in, 12), i16_at(in, 16), i16_at(in, 18), i16_at(in, 20), i16_at(in, 22), in[24], in[25]});
            return std::nullopt;
        }
        case 0x22E010: {  // poll output
            if (out.size() < 48) return too_small();
            auto slot = u32_at(in, 8);
            if (slot > 15) return bad_parameter();
            auto pad = pads_.find(slot);
            if (pad == pads_.end() || pad->second.owner != handle) return denied();
            auto& queue = outputs_[slot];
            // An empty queue is an error, not an empty answer; each success returns the oldest
            // record and drops it.
            if (queue.empty()) return nothing_pending();
            std::copy(queue.front().begin(), queue.front().end(), out.begin());
            queue.pop_front();
            returned = 48;
            return std::nullopt;
        }
        // Codes that have a size but no case here (0x22E014, 0x22E018, 0x22E01C) pass the header
        // checks and end here.
        default: return std::make_error_code(std::errc::not_supported);
    }
}

}  // namespace ombrafell_test
