#version 450
// BGRA desktop image to NV12 at the stream size: BT.709, limited range, 4:2:0 chroma. Each
// invocation writes one 2x2 block of luma and its one chroma sample.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D source;
layout(set = 0, binding = 1) uniform sampler source_sampler;
layout(set = 0, binding = 2) uniform writeonly image2D luma;
layout(set = 0, binding = 3) uniform writeonly image2D chroma;

layout(push_constant) uniform Size {
    vec2 size;  // the stream's width and height
} stream;

// True when the source has the stream's size. The bilinear sample at a pixel's centre is then
// that very pixel, so it is read directly: on a CPU driver filtering costs several times more.
layout(constant_id = 0) const bool unscaled = false;

// The colour of output pixel q: the bilinear sample of the source at q's centre.
vec3 colour(ivec2 q) {
    if (unscaled) return texelFetch(sampler2D(source, source_sampler), q, 0).rgb;
    return textureLod(sampler2D(source, source_sampler), (vec2(q) + 0.5) / stream.size, 0.0).rgb;
}

float luma_of(vec3 c) {
    return (16.0 + 219.0 * (0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b)) / 255.0;
}

void main() {
    const uvec2 half_size = uvec2(stream.size) / 2u;
    const uvec2 id = gl_GlobalInvocationID.xy;
    if (id.x >= half_size.x || id.y >= half_size.y) return;

    // The block's four pixels, row by row.
    const ivec2 p = ivec2(2u * id);
    const vec3 c00 = colour(p);
    const vec3 c10 = colour(p + ivec2(1, 0));
    const vec3 c01 = colour(p + ivec2(0, 1));
    const vec3 c11 = colour(p + ivec2(1, 1));
    imageStore(luma, p, vec4(luma_of(c00), 0.0, 0.0, 1.0));
    imageStore(luma, p + ivec2(1, 0), vec4(luma_of(c10), 0.0, 0.0, 1.0));
    imageStore(luma, p + ivec2(0, 1), vec4(luma_of(c01), 0.0, 0.0, 1.0));
    imageStore(luma, p + ivec2(1, 1), vec4(luma_of(c11), 0.0, 0.0, 1.0));

    // Chroma from the block's average colour.
    const vec3 a = (((c00 + c10) + c01) + c11) / 4.0;
    const float cb = (128.0 + 224.0 * (-0.1146 * a.r - 0.3854 * a.g + 0.5 * a.b)) / 255.0;
    const float cr = (128.0 + 224.0 * (0.5 * a.r - 0.4542 * a.g - 0.0458 * a.b)) / 255.0;
    imageStore(chroma, ivec2(id), vec4(cb, cr, 0.0, 1.0));
}
