#version 450
// The overlay image as it is; the pipeline blends it over the video.

layout(set = 0, binding = 0) uniform texture2D overlay_image;
layout(set = 0, binding = 1) uniform sampler overlay_sampler;

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;

void main() {
    colour = texture(sampler2D(overlay_image, overlay_sampler), uv);
}
