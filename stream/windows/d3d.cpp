#include "stream/windows/d3d.hpp"

#include <string>

namespace ombrafell_stream::windows::d3d {
namespace {

namespace si = stand_in;

std::string size_text(std::uint32_t width, std::uint32_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

Error com_error(si::HRESULT result) {
    if (auto info = si::take_error_info(result)) return Error(std::move(*info)).context(si::dxgi_message(result));
    return Error(si::dxgi_message(result));
}

Result<std::unique_ptr<SharedSurface>> SharedSurface::create(const CaptureDevice& device, const vk::device::Vulkan& gpu,
                                                             std::uint32_t width, std::uint32_t height) {
    std::unique_ptr<SharedSurface> surface(new SharedSurface());
    si::Texture2DDesc desc;
    desc.width = width;
    desc.height = height;
    desc.mip_levels = 1;
    desc.array_size = 1;
    desc.format = si::DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.sample_count = 1;
    desc.sample_quality = 0;
    desc.usage = si::D3D11_USAGE_DEFAULT;
    desc.bind_flags = si::D3D11_BIND_SHADER_RESOURCE | si::D3D11_BIND_RENDER_TARGET;
    desc.cpu_access_flags = 0;
    desc.misc_flags = si::D3D11_RESOURCE_MISC_SHARED | si::D3D11_RESOURCE_MISC_SHARED_NTHANDLE;
    if (auto r = device.device->create_texture2d(gpu, desc, surface->texture_); si::failed(r)) {
        return com_error(r).context("creating the shared texture");
    }
    if (!surface->texture_) return Error("no shared texture returned");
    if (auto r = surface->texture_->create_shared_handle(si::DXGI_SHARED_RESOURCE_READ | si::DXGI_SHARED_RESOURCE_WRITE,
                                                         surface->texture_handle_);
        si::failed(r)) {
        return com_error(r).context("sharing the texture");
    }
    if (auto r = device.device->query_device5(); si::failed(r)) {
        return com_error(r).context("Direct3D 11.4 (Windows 10 1703 or later) is needed");
    }
    if (auto r = device.device->create_fence(gpu, 0, si::D3D11_FENCE_FLAG_SHARED, surface->fence_); si::failed(r)) {
        return com_error(r).context("creating the shared fence");
    }
    if (!surface->fence_) return Error("no fence returned");
    if (auto r = surface->fence_->create_shared_handle(si::GENERIC_ALL, surface->fence_handle_); si::failed(r)) {
        return com_error(r).context("sharing the fence");
    }
    if (!device.context) return com_error(si::E_NOINTERFACE);
    surface->context4_ = device.context;
    surface->device_ = device;
    surface->width_ = width;
    surface->height_ = height;
    surface->next_value_ = 1;
    return surface;
}

SharedSurface::~SharedSurface() {
    si::close_handle(texture_handle_);
    fence_handle_ = {};
}

Result<std::uint64_t> SharedSurface::copy_in(const si::DesktopTexture* texture) {
    // A desktop mode change makes images of another size than the texture: copying one would
    // read or write outside one of the two, so the run ends here instead.
    if (texture != nullptr && (texture->width != width_ || texture->height != height_)) {
        return Error("the desktop is " + size_text(texture->width, texture->height) + ", the stream was opened at " +
                     size_text(width_, height_))
            .context("the screen size changed");
    }
    const std::uint64_t v = next_value_;
    if (v > 1) {
        if (auto r = context4_->wait(*fence_, v - 1); si::failed(r)) return com_error(r);
    }
    if (texture != nullptr) context4_->copy_resource(*texture_, *texture);
    if (auto r = context4_->signal(*fence_, v); si::failed(r)) return com_error(r);
    context4_->flush();
    next_value_ = v + 2;
    return v;
}

}  // namespace ombrafell_stream::windows::d3d
