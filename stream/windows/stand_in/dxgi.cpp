/*
 * Presents an X display through DXGI-style interfaces: an adapter whose outputs are the display's
 * monitors, and a duplication that hands out each changed image of one monitor. Each adapter
 * enumeration and each duplication opens its own X connection. A duplication is built in open,
 * which checks the pixel layout and the MIT-SHM and Damage versions, maps a memfd segment the
 * server fills and creates a Damage object. acquire_next_frame then drains events until damage
 * touches the monitor, copies it with ShmGetImage and hands out one texture over that mapping,
 * which release_frame must give back before the next acquire. An enumeration that cannot open the
 * display leaves a thread-local description for take_error_info.
 */
#include "stream/windows/stand_in/dxgi.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ombrafell_stream::windows::stand_in {
namespace {

// A screen's rectangle on the X root window.
struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// True when the rectangle and the area share at least one pixel; edges are summed in 64 bits so x
// + width cannot overflow. For a monitor {1920, 0, 1920, 1080} and an area at x 1900 of width 10,
// left is 1920 and right 1910, so they do not meet; edges that only touch do not count either.
bool intersects(const Rect& r, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
    const std::int64_t left = std::max<std::int64_t>(r.x, x);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{r.x} + r.width, std::int64_t{x} + width);
    const std::int64_t top = std::max<std::int64_t>(r.y, y);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{r.y} + r.height, std::int64_t{y} + height);
    return left < right && top < bottom;
}

// One connection to the X display, closed with the object.
class Connection {
public:
    // Connects to the named display, or the default one when no name is given, then walks the
    // setup's screen list to the screen number xcb reported; screen_ stays null when the
    // connection failed or that screen is missing.
    explicit Connection(const std::optional<std::string>& name) {
        int screen_number = 0;
        connection_ = xcb_connect(name ? name->c_str() : nullptr, &screen_number);
        // xcb_connect returns an error-state connection rather than null on failure, so the
        // pointer is kept for the destructor to disconnect and only the screen lookup is skipped.
        if (xcb_connection_has_error(connection_) != 0) return;
        auto it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        for (int i = 0; it.rem > 0 && i < screen_number; ++i) xcb_screen_next(&it);
        if (it.rem > 0) screen_ = it.data;
    }
    ~Connection() {
        if (connection_ != nullptr) xcb_disconnect(connection_);
    }
    // Copying is deleted so the connection is disconnected exactly once.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Callers here check this before using screen(), which is null whenever the lookup failed.
    bool ok() const { return connection_ != nullptr && xcb_connection_has_error(connection_) == 0 && screen_ != nullptr; }
    xcb_connection_t* get() const { return connection_; }
    xcb_screen_t* screen() const { return screen_; }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

// Owns a reply xcb allocated with malloc and frees it with std::free; a null reply gives an empty
// pointer that tests false.
template <class Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

template <class Reply>
ReplyPtr<Reply> owned(Reply* reply) {
    return ReplyPtr<Reply>(reply, &std::free);
}

// The display's monitors (RandR 1.5), in RandR's order; the whole root window when the
// display has no monitor list.
std::vector<Rect> monitors(const Connection& c) {
    std::vector<Rect> list;
    // Asks for RandR 1.5, the first version with a monitor list; no reply (no RandR) or an older
    // server skips straight to the root fallback.
    auto version = owned(xcb_randr_query_version_reply(c.get(), xcb_randr_query_version(c.get(), 1, 5), nullptr));
    if (version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5))) {
        // The last argument asks for active monitors only.
        auto reply = owned(xcb_randr_get_monitors_reply(
            c.get(), xcb_randr_get_monitors(c.get(), c.screen()->root, 1), nullptr));
        if (reply) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
                 xcb_randr_monitor_info_next(&it)) {
                list.push_back(Rect{it.data->x, it.data->y, it.data->width, it.data->height});
            }
        }
    }
    // Also reached when RandR answered with no monitors; if even the geometry request fails the
    // list stays empty and every index is out of range.
    if (list.empty()) {
        auto geometry =
            owned(xcb_get_geometry_reply(c.get(), xcb_get_geometry(c.get(), c.screen()->root), nullptr));
        if (geometry) list.push_back(Rect{0, 0, geometry->width, geometry->height});
    }
    return list;
}

// Whether the root window's pixels are 32-bit little-endian BGRX, the one layout copied as
// B8G8R8A8 without conversion.
bool bgrx_root(const Connection& c) {
    const auto* setup = xcb_get_setup(c.get());
    // Least significant byte first means a 32-bit 0x00RRGGBB pixel lies in memory as B, G, R, X.
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
    const auto depth = c.screen()->root_depth;
    bool bits32 = false;
    // Finds the pixmap format of the root depth: depth 24 stored in 32-bit pixels passes, a 16-bit
    // format does not.
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
        if (f.data->depth == depth) bits32 = f.data->bits_per_pixel == 32;
    }
    if (!bits32) return false;
    for (auto d = xcb_screen_allowed_depths_iterator(c.screen()); d.rem > 0; xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
            // Only the root visual counts; its masks must put red in the third byte, green in the
            // second and blue in the lowest.
            if (v.data->visual_id != c.screen()->root_visual) continue;
            return v.data->red_mask == 0xFF0000 && v.data->green_mask == 0xFF00 && v.data->blue_mask == 0xFF;
        }
    }
    // The root visual was not found under any allowed depth.
    return false;
}

bool extension_present(xcb_connection_t* c, xcb_extension_t* extension) {
    const auto* data = xcb_get_extension_data(c, extension);
    return data != nullptr && data->present != 0;
}

// Duplication of one monitor: its pixels through a shared memory segment the X server
// writes, its changes through a Damage object on the root window, its loss through RandR
// screen change events.
class X11Duplication final : public OutputDuplication {
public:
    // Moves the duplication into out only after open succeeded; on failure out is untouched and
    // the partly opened object is destroyed, which frees whatever open had already created on the
    // server.
    static HRESULT create(const std::optional<std::string>& display, std::uint32_t index,
                          std::unique_ptr<OutputDuplication>& out) {
        std::unique_ptr<X11Duplication> d(new X11Duplication(display));
        const HRESULT result = d->open(index);
        if (failed(result)) return result;
        out = std::move(d);
        return S_OK;
    }

    // Server objects are freed only while the connection still works; the flush sends those
    // requests before the connection member closes after this body. The mapping may live on in
    // textures callers still hold.
    ~X11Duplication() override {
        if (connection_.ok()) {
            if (damage_ != 0) xcb_damage_destroy(connection_.get(), damage_);
            if (segment_ != 0) xcb_shm_detach(connection_.get(), segment_);
            xcb_flush(connection_.get());
        }
    }

    // The size chosen when the duplication opened, even if the monitor has changed since.
    ModeDesc get_desc() override { return ModeDesc{rect_.width, rect_.height}; }

    HRESULT acquire_next_frame(std::uint32_t timeout_ms, FrameInfo& info,
                               std::shared_ptr<const DesktopTexture>& resource) override {
        if (held_) return DXGI_ERROR_INVALID_CALL;
        if (lost_ || xcb_connection_has_error(connection_.get()) != 0) return DXGI_ERROR_ACCESS_LOST;
        // The first call after duplicating hands out the desktop as it is.
        bool changed = std::exchange(first_, false);
        // The deadline is fixed once, so time spent on events counts against timeout_ms; with 0
        // only events already queued are looked at.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            // Drains every queued event without blocking; handle may set changed or mark the
            // duplication lost.
            while (auto* event = xcb_poll_for_event(connection_.get())) {
                handle(event, changed);
                std::free(event);
            }
            // A screen change or a broken connection ends the wait as lost access even when damage
            // was also seen.
            if (lost_ || xcb_connection_has_error(connection_.get()) != 0) return DXGI_ERROR_ACCESS_LOST;
            if (changed) break;
            // Rounding up keeps a remainder under a millisecond from becoming a zero poll timeout
            // that spins: 0.3 ms left polls for 1 ms, and once the deadline has passed left is 0
            // or less.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return DXGI_ERROR_WAIT_TIMEOUT;
            // Sleeps until the server sends something or the time runs out; poll's result is not
            // needed because the loop rechecks the queue and the deadline either way.
            pollfd p{xcb_get_file_descriptor(connection_.get()), POLLIN, 0};
            (void)::poll(&p, 1, static_cast<int>(left.count()));
        }
        // Damage from here on is reported anew, so a change during the read is not missed.
        xcb_damage_subtract(connection_.get(), damage_, XCB_NONE, XCB_NONE);
        // ShmGetImage writes the monitor's part of the root, all planes, into the segment at
        // offset 0, so the texture's bytes change in place; the 16-bit casts hold because open
        // capped width and height at 0x7FFF.
        xcb_generic_error_t* error = nullptr;
        auto image = owned(xcb_shm_get_image_reply(
            connection_.get(),
            xcb_shm_get_image(connection_.get(), connection_.screen()->root, static_cast<std::int16_t>(rect_.x),
                              static_cast<std::int16_t>(rect_.y), static_cast<std::uint16_t>(rect_.width),
                              static_cast<std::uint16_t>(rect_.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
            &error));
        if (!image) {
            // The monitor no longer fits the root window: its mode changed.
            std::free(error);
            lost_ = true;
            return DXGI_ERROR_ACCESS_LOST;
        }
        // A nonzero time marks a real image update, as FrameInfo keeps 0 for pointer-only changes;
        // here it is the steady clock in nanoseconds.
        info.last_present_time =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        // Each frame hands out the same texture over the same mapping; only its bytes differ.
        resource = texture_;
        held_ = true;
        return S_OK;
    }

    // Releasing with nothing held is an invalid call, just as acquiring twice without releasing
    // is.
    HRESULT release_frame() override {
        if (!held_) return DXGI_ERROR_INVALID_CALL;
        held_ = false;
        return S_OK;
    }

private:
    explicit X11Duplication(const std::optional<std::string>& display) : connection_(display) {}

    HRESULT open(std::uint32_t index) {
        // A display that cannot be opened is reported as not available, apart from a missing
        // monitor.
        if (!connection_.ok()) return DXGI_ERROR_NOT_CURRENTLY_AVAILABLE;
        xcb_connection_t* c = connection_.get();
        auto list = monitors(connection_);
        if (index >= list.size()) return DXGI_ERROR_NOT_FOUND;
        rect_ = list[index];
        // An empty monitor, or one wider or taller than 0x7FFF, is refused since ShmGetImage
        // carries position and size in 16-bit fields.
        if (rect_.width == 0 || rect_.height == 0 || rect_.width > 0x7FFF || rect_.height > 0x7FFF) {
            return DXGI_ERROR_UNSUPPORTED;
        }
        // Only the BGRX root layout is copied, so other depths or byte orders are refused rather
        // than converted.
        if (!bgrx_root(connection_) || !extension_present(c, &xcb_shm_id) || !extension_present(c, &xcb_damage_id)) {
            return DXGI_ERROR_UNSUPPORTED;
        }
        // Damage 1.1 is asked for and any reply accepted, while MIT-SHM must report at least 1.2.
        auto shm = owned(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
        auto damage =
            owned(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        // Segments passed as file descriptors came with MIT-SHM 1.2.
        if (!shm || !damage || shm->major_version < 1 || (shm->major_version == 1 && shm->minor_version < 2)) {
            return DXGI_ERROR_UNSUPPORTED;
        }

        // Rows are packed: width 1920 gives a pitch of 7680 bytes and, at height 1080, a segment
        // of 8,294,400 bytes.
        const std::size_t pitch = std::size_t{rect_.width} * 4;
        size_ = pitch * rect_.height;
        // An anonymous memory file gives the segment a descriptor to pass to the server;
        // MFD_CLOEXEC keeps it out of child processes.
        int fd = ::memfd_create("ombrafell-capture", MFD_CLOEXEC);
        if (fd < 0) return E_OUTOFMEMORY;
        if (::ftruncate(fd, static_cast<off_t>(size_)) != 0) {
            ::close(fd);
            return E_OUTOFMEMORY;
        }
        // Mapped read-only here; only the server writes it.
        void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
        if (mapped == MAP_FAILED) {
            ::close(fd);
            return E_OUTOFMEMORY;
        }
        // Unmapped with its last holder: whoever imported the segment may outlive the duplication.
        mapping_ = std::shared_ptr<const void>(mapped, [size = size_](const void* m) {
            ::munmap(const_cast<void*>(m), size);
        });
        // Each later failure resets the id it set, so the destructor never frees a server object
        // that was not made.
        segment_ = xcb_generate_id(c);
        // The server takes the descriptor (xcb closes it once sent).
        if (auto* error = xcb_request_check(c, xcb_shm_attach_fd_checked(c, segment_, fd, 0))) {
            std::free(error);
            segment_ = 0;
            return DXGI_ERROR_UNSUPPORTED;
        }

        // Bounding-box level reports one rectangle per change, which handle compares with the
        // monitor; a failure here leaves the segment attached for the destructor to detach.
        damage_ = xcb_generate_id(c);
        if (auto* error = xcb_request_check(c, xcb_damage_create_checked(c, damage_, connection_.screen()->root,
                                                                         XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX))) {
            std::free(error);
            damage_ = 0;
            return DXGI_ERROR_UNSUPPORTED;
        }
        // Screen change notifications are what mark the duplication lost; this request is not
        // checked.
        xcb_randr_select_input(c, connection_.screen()->root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
        // Event codes are offsets from each extension's base; randr_event_ stays -1 without RandR,
        // so then no event marks the duplication lost.
        damage_event_ = xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
        const auto* randr = xcb_get_extension_data(c, &xcb_randr_id);
        if (randr != nullptr && randr->present != 0) {
            randr_event_ = randr->first_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY;
        }
        // Sends the unchecked requests before the first wait on events.
        xcb_flush(c);

        // The texture holds its own reference to the mapping, so the pixels stay mapped while any
        // caller keeps it.
        texture_ = std::make_shared<DesktopTexture>(
            DesktopTexture{rect_.width, rect_.height, DXGI_FORMAT_B8G8R8A8_UNORM, pitch,
                           static_cast<const std::uint8_t*>(mapping_.get()), mapping_});
        return S_OK;
    }

    void handle(const xcb_generic_event_t* event, bool& changed) {
        // The top bit only marks events another client sent, so masking it lets those match too.
        const int type = event->response_type & 0x7F;
        if (type == damage_event_) {
            const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
            // Damage outside this monitor, such as on another monitor of the same root, is
            // ignored.
            if (intersects(rect_, notify->area.x, notify->area.y, notify->area.width, notify->area.height)) {
                changed = true;
            }
        } else if (randr_event_ >= 0 && type == randr_event_) {
            // Any screen change ends this duplication for good: every later acquire returns lost
            // access and a new duplication must be made.
            lost_ = true;
        }
    }

    Connection connection_;
    Rect rect_;
    std::size_t size_ = 0;
    std::shared_ptr<const void> mapping_;  // the segment's pixels, mapped here
    xcb_shm_seg_t segment_ = 0;
    xcb_damage_damage_t damage_ = 0;
    // -1 until open sets it; masked event types are never negative, so nothing matches before
    // then.
    int damage_event_ = -1;
    int randr_event_ = -1;
    std::shared_ptr<const DesktopTexture> texture_;
    // Makes the first acquire return at once without waiting for damage.
    bool first_ = true;
    bool held_ = false;
    bool lost_ = false;
};

class X11Output final : public Output {
public:
    X11Output(std::optional<std::string> display, std::uint32_t index) : display_(std::move(display)), index_(index) {}

    // Always offers the newer interface, so callers take the duplicate_output1 path.
    HRESULT query_output5() override { return S_OK; }

    HRESULT duplicate_output1(D3D11Device&, std::uint32_t flags, std::span<const DxgiFormat> formats,
                              std::unique_ptr<OutputDuplication>& duplication) override {
        // Flags must be zero and the list non-empty; only B8G8R8A8 can be produced, so a list
        // without it is unsupported. The device is not used since pixels stay in shared memory.
        if (flags != 0 || formats.empty()) return E_INVALIDARG;
        if (std::find(formats.begin(), formats.end(), DXGI_FORMAT_B8G8R8A8_UNORM) == formats.end()) {
            return DXGI_ERROR_UNSUPPORTED;
        }
        return X11Duplication::create(display_, index_, duplication);
    }

    // Takes no format list and always produces B8G8R8A8.
    HRESULT duplicate_output(D3D11Device&, std::unique_ptr<OutputDuplication>& duplication) override {
        return X11Duplication::create(display_, index_, duplication);
    }

private:
    std::optional<std::string> display_;
    std::uint32_t index_;
};

// What a failed call left for its thread to read with `take_error_info`, with the result it
// explains.
struct ErrorInfo {
    HRESULT result;
    std::string description;
};
// Per thread, so one thread's failure is never read on another; at most one is kept, and the next
// enum_outputs replaces or clears it.
thread_local std::optional<ErrorInfo> error_info;

// Which display an adapter tried, for the error of one that cannot be opened.
std::string unopened(const std::optional<std::string>& display) {
    // An explicit name wins; otherwise the text tells an unset or empty DISPLAY apart from one
    // naming a display that would not open.
    if (display) return fmt::format("the X display {} could not be opened", *display);
    const char* named = std::getenv("DISPLAY");
    if (named == nullptr || *named == '\0') return "no X display to capture: DISPLAY is not set";
    return fmt::format("the X display {} named by DISPLAY could not be opened", named);
}

class X11Adapter final : public Adapter {
public:
    explicit X11Adapter(std::optional<std::string> display) : display_(std::move(display)) {}

    HRESULT enum_outputs(std::uint32_t index, std::shared_ptr<Output>& output) override {
        // Cleared first so only this call's failure can be read afterwards.
        error_info.reset();
        // Each call opens and closes a connection just to count monitors; the output keeps only
        // the display name and index.
        Connection connection(display_);
        if (!connection.ok()) {
            error_info = ErrorInfo{DXGI_ERROR_NOT_FOUND, unopened(display_)};
            return DXGI_ERROR_NOT_FOUND;
        }
        // Past the last monitor is the normal end of enumeration and leaves no description.
        if (index >= monitors(connection).size()) return DXGI_ERROR_NOT_FOUND;
        output = std::make_shared<X11Output>(display_, index);
        return S_OK;
    }

private:
    std::optional<std::string> display_;
};

}  // namespace

// Known codes print as their text followed by the code in eight hex digits, others as "error 0x"
// and the digits; the unsigned cast prints a negative result as its 32-bit pattern, not with a
// minus sign.
std::string dxgi_message(HRESULT result) {
    const char* text = nullptr;
    switch (result) {
        case S_OK: text = "the operation completed successfully"; break;
        case E_NOTIMPL: text = "not implemented"; break;
        case E_NOINTERFACE: text = "no such interface supported"; break;
        case E_POINTER: text = "invalid pointer"; break;
        case E_FAIL: text = "unspecified error"; break;
        case E_ACCESSDENIED: text = "access is denied"; break;
        case E_OUTOFMEMORY: text = "not enough memory resources are available to complete this operation"; break;
        case E_INVALIDARG: text = "the parameter is incorrect"; break;
        case DXGI_ERROR_INVALID_CALL: text = "the application made a call that is invalid"; break;
        case DXGI_ERROR_NOT_FOUND: text = "the object was not found"; break;
        case DXGI_ERROR_UNSUPPORTED: text = "the requested functionality is not supported by the device or the driver"; break;
        case DXGI_ERROR_DEVICE_REMOVED: text = "the video card has been physically removed from the system"; break;
        case DXGI_ERROR_NOT_CURRENTLY_AVAILABLE: text = "the resource or request is not currently available"; break;
        case DXGI_ERROR_ACCESS_LOST: text = "the desktop duplication interface is invalid"; break;
        case DXGI_ERROR_WAIT_TIMEOUT: text = "the time-out interval elapsed before the next desktop frame was available"; break;
        default: break;
    }
    const auto code = static_cast<std::uint32_t>(result);
    if (text == nullptr) return fmt::format("error 0x{:08X}", code);
    return fmt::format("{} (0x{:08X})", text, code);
}

std::shared_ptr<Adapter> x11_adapter(std::optional<std::string> display_name) {
    return std::make_shared<X11Adapter>(std::move(display_name));
}

std::optional<std::string> take_error_info(HRESULT failed) {
    // Taking always clears, even when the stored result does not match, so a description is read
    // at most once and never for another failure.
    auto info = std::exchange(error_info, std::nullopt);
    if (!info || info->result != failed) return std::nullopt;
    return std::move(info->description);
}

bool set_per_monitor_dpi_awareness() { return true; }

}  // namespace ombrafell_stream::windows::stand_in
