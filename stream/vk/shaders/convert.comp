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

void main() {
    const uvec2 half_size = uvec2(stream.size) / 2u;
    const uvec2 id = gl_GlobalInvocationID.xy;
    if (id.x >= half_size.x || id.y >= half_size.y) return;

    vec3 sum = vec3(0.0);
    for (uint j = 0u; j < 2u; ++j) {
        for (uint i = 0u; i < 2u; ++i) {
            const ivec2 p = ivec2(2u * id + uvec2(i, j));
            const vec3 c = textureLod(sampler2D(source, source_sampler), (vec2(p) + 0.5) / stream.size, 0.0).rgb;
            const float y = (16.0 + 219.0 * (0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b)) / 255.0;
            imageStore(luma, p, vec4(y, 0.0, 0.0, 1.0));
            sum += c;
        }
    }
    const vec3 a = sum / 4.0;
    const float cb = (128.0 + 224.0 * (-0.1146 * a.r - 0.3854 * a.g + 0.5 * a.b)) / 255.0;
    const float cr = (128.0 + 224.0 * (0.5 * a.r - 0.4542 * a.g - 0.0458 * a.b)) / 255.0;
    imageStore(chroma, ivec2(id), vec4(cb, cr, 0.0, 1.0));
}
