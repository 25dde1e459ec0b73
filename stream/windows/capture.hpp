// Capture of one screen with Desktop Duplication: each new desktop image, and a new
// duplication made by itself when the duplication is lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "stream/error.hpp"
#include "stream/windows/d3d.hpp"
#include "stream/windows/stand_in/dxgi.hpp"

namespace ombrafell_stream::windows::capture {

inline constexpr const char* log_target = "ombrafell_stream::windows::capture";

// Duplicates `output` for `device`, asking for 8-bit BGRA images.
Result<std::unique_ptr<stand_in::OutputDuplication>> duplicate_8bit(stand_in::D3D11Device& device,
                                                                    stand_in::Output& output);

class Capture {
public:
    // Duplicates screen `index` (an output of the capture device's adapter).
    static Result<std::unique_ptr<Capture>> create(const d3d::CaptureDevice& device, std::uint32_t index);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Waits up to `timeout_ms` for a new desktop image. None: nothing new this time (a
    // time-out, a lost duplication, a pointer-only change). The image stays valid, and the
    // frame held, until `release`, the next `next` or the end of the capture.
    Result<const stand_in::DesktopTexture*> next(std::uint32_t timeout_ms);
    // Releases the held frame, if any.
    void release();

    // The desktop mode's size, read when the capture was made.
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    bool eight_bit() const { return eight_bit_; }
    bool holding() const { return holding_; }
    bool duplicated() const { return duplication_ != nullptr; }

private:
    Capture() = default;
    // Makes the duplication again after it was lost; false when it cannot be made now.
    bool duplicate_again();
    // The pause before the next attempt while the duplication keeps failing.
    void back_off(std::uint32_t timeout_ms);
    void failing(const char* what);

    std::unique_ptr<stand_in::OutputDuplication> duplication_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    d3d::CaptureDevice device_;
    std::shared_ptr<stand_in::Output> output_;
    bool eight_bit_ = false;
    bool holding_ = false;
    std::shared_ptr<const stand_in::DesktopTexture> texture_;
    // Whether the current duplication has given a frame since it was made, and whether a
    // streak of failures to keep one has been reported.
    bool fresh_ = false;
    bool streak_reported_ = false;
};

}  // namespace ombrafell_stream::windows::capture
