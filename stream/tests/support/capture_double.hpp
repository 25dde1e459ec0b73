// A scripted screen for tests of the capture: an adapter whose outputs duplicate as the
// script says, and whose duplication hands out, in turn, the frames the script lists.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "stream/windows/stand_in/dxgi.hpp"

namespace ombrafell_test {

namespace sd = ombrafell_stream::windows::stand_in;

// A desktop image in memory of its own, filled with one BGRA colour.
inline std::shared_ptr<const sd::DesktopTexture> solid_texture(std::uint32_t width, std::uint32_t height,
                                                               std::uint32_t bgra,
                                                               sd::DxgiFormat format = sd::DXGI_FORMAT_B8G8R8A8_UNORM) {
    struct Owned {
        sd::DesktopTexture texture;
        std::vector<std::uint32_t> pixels;
    };
    auto owned = std::make_shared<Owned>();
    owned->pixels.assign(std::size_t{width} * height, bgra);
    owned->texture = sd::DesktopTexture{width, height, format, std::size_t{width} * 4,
                                        reinterpret_cast<const std::uint8_t*>(owned->pixels.data())};
    return std::shared_ptr<const sd::DesktopTexture>(owned, &owned->texture);
}

struct ScreenScript {
    // One answer of AcquireNextFrame.
    struct Frame {
        sd::HRESULT result = sd::S_OK;
        std::int64_t last_present_time = 1;
        std::shared_ptr<const sd::DesktopTexture> texture;  // none: no desktop resource
    };

    std::uint32_t outputs = 1;
    bool output5 = true;
    sd::ModeDesc mode{64, 32};
    // Results of the duplication calls, in turn (both kinds); S_OK once they run out.
    std::deque<sd::HRESULT> duplicate_results;
    // What acquiring gives, in turn; once it runs out, `then` every time.
    std::deque<Frame> frames;
    Frame then{sd::DXGI_ERROR_WAIT_TIMEOUT, 0, nullptr};

    // What the capture did.
    int duplications_8bit = 0;
    int duplications_older = 0;
    int acquires = 0;
    int releases = 0;
    int held = 0;  // frames acquired and not released
};

class ScriptedAdapter final : public sd::Adapter {
public:
    explicit ScriptedAdapter(std::shared_ptr<ScreenScript> script) : script_(std::move(script)) {}

    sd::HRESULT enum_outputs(std::uint32_t index, std::shared_ptr<sd::Output>& output) override {
        if (index >= script_->outputs) return sd::DXGI_ERROR_NOT_FOUND;
        output = std::make_shared<Output>(script_);
        return sd::S_OK;
    }

private:
    struct Duplication final : sd::OutputDuplication {
        explicit Duplication(std::shared_ptr<ScreenScript> s) : script(std::move(s)) {}
        std::shared_ptr<ScreenScript> script;
        sd::ModeDesc get_desc() override { return script->mode; }
        sd::HRESULT acquire_next_frame(std::uint32_t, sd::FrameInfo& info,
                                       std::shared_ptr<const sd::DesktopTexture>& resource) override {
            ++script->acquires;
            if (script->held > 0) return sd::DXGI_ERROR_INVALID_CALL;
            ScreenScript::Frame frame = script->then;
            if (!script->frames.empty()) {
                frame = script->frames.front();
                script->frames.pop_front();
            }
            if (sd::failed(frame.result)) return frame.result;
            info.last_present_time = frame.last_present_time;
            resource = frame.texture;
            ++script->held;
            return frame.result;
        }
        sd::HRESULT release_frame() override {
            if (script->held == 0) return sd::DXGI_ERROR_INVALID_CALL;
            --script->held;
            ++script->releases;
            return sd::S_OK;
        }
    };

    struct Output final : sd::Output {
        explicit Output(std::shared_ptr<ScreenScript> s) : script(std::move(s)) {}
        std::shared_ptr<ScreenScript> script;
        sd::HRESULT query_output5() override { return script->output5 ? sd::S_OK : sd::E_NOINTERFACE; }
        sd::HRESULT duplicate_output1(sd::D3D11Device&, std::uint32_t, std::span<const sd::DxgiFormat>,
                                      std::unique_ptr<sd::OutputDuplication>& out) override {
            ++script->duplications_8bit;
            return make(out);
        }
        sd::HRESULT duplicate_output(sd::D3D11Device&, std::unique_ptr<sd::OutputDuplication>& out) override {
            ++script->duplications_older;
            return make(out);
        }
        sd::HRESULT make(std::unique_ptr<sd::OutputDuplication>& out) {
            sd::HRESULT result = sd::S_OK;
            if (!script->duplicate_results.empty()) {
                result = script->duplicate_results.front();
                script->duplicate_results.pop_front();
            }
            if (!sd::failed(result)) out = std::make_unique<Duplication>(script);
            return result;
        }
    };

    std::shared_ptr<ScreenScript> script_;
};

}  // namespace ombrafell_test
