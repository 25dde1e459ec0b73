#version 450
// An NV12 picture (Y plane, interleaved CbCr plane) as RGB: limited-range BT.709.

layout(set = 0, binding = 0) uniform texture2D luma_plane;
layout(set = 0, binding = 1) uniform texture2D chroma_plane;
layout(set = 0, binding = 2) uniform sampler picture_sampler;

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;

void main() {
    float y = (texture(sampler2D(luma_plane, picture_sampler), uv).r * 255.0 - 16.0) / 219.0;
    vec2 c = (texture(sampler2D(chroma_plane, picture_sampler), uv).rg * 255.0 - 128.0) / 224.0;
    float cb = c.x;
    float cr = c.y;
    vec3 rgb = vec3(y + 1.5748 * cr, y - 0.1873 * cb - 0.4681 * cr, y + 1.8556 * cb);
    colour = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}
