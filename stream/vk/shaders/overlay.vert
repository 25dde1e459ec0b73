#version 450
// One quad of two triangles over the overlay's rectangle; corners in clip space come from the
// push constants, and the texture coordinates cover only the part of the image in use.

layout(push_constant) uniform Placement {
    vec4 corners;  // x0, y0, x1, y1
    vec2 scale;    // shown width / 1024, shown height / 512
} placement;

layout(location = 0) out vec2 uv;

const vec2 quad[6] = vec2[](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, 1));

void main() {
    vec2 corner = quad[gl_VertexIndex];
    gl_Position = vec4(mix(placement.corners.xy, placement.corners.zw, corner), 0.0, 1.0);
    uv = corner * placement.scale;
}
