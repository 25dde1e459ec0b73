/*
 * Wraps one FreeType face built from bytes held in memory, answers glyph, advance and kerning
 * queries in font units, and rasterises glyph outlines straight into a Canvas through a span
 * callback. Canvas::text and the measuring helpers walk a text the same way: each code point's
 * glyph, kerning with the glyph before it, then its advance, all multiplied by size / (ascender -
 * descender). Every face call holds the font's mutex, because draw_glyph rewrites the glyph slot's
 * outline in place. The process font is the first usable file from a fixed list of system paths,
 * built once.
 */
#include "stream/paint/font.hpp"

#include <cmath>
#include <cstdlib>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_OUTLINE_H

#include "stream/files.hpp"
#include "stream/utf8.hpp"

namespace ombrafell_stream::paint {

struct Font::Face {
    std::vector<std::uint8_t> bytes;  // FreeType reads the face from them for its whole life
    FT_Library library = nullptr;
    FT_Face face = nullptr;

    // FT_Done_Face runs before FT_Done_FreeType because the face belongs to the library; `bytes`
    // is destroyed only after this body, so its memory outlasts the face.
    ~Face() {
        if (face) FT_Done_Face(face);
        if (library) FT_Done_FreeType(library);
    }
};

namespace {

// Outlines, advances and kerning stay in font units, unhinted and never as embedded bitmaps;
// draw_glyph and the callers apply the scale themselves.
constexpr FT_Int32 unscaled = FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP;

struct SpanTarget {
    Canvas* canvas;
    Colour colour;
};

// FreeType's outline coordinates grow upwards: scan line y covers canvas row -y - 1.
void blend_spans(int y, int count, const FT_Span* spans, void* user) {
    auto* target = static_cast<SpanTarget*>(user);
    // Example: scan line -1 spans outline y from -1 to 0, which is canvas row 0; scan line -10 is
    // row 9.
    const std::int64_t row = -static_cast<std::int64_t>(y) - 1;
    for (int i = 0; i < count; ++i) {
        const float coverage = spans[i].coverage / 255.0f;
        for (int k = 0; k < spans[i].len; ++k) target->canvas->blend(spans[i].x + k, row, target->colour, coverage);
    }
}

}  // namespace

Font::Font(std::unique_ptr<Face> face) : face_(std::move(face)) {}
Font::~Font() = default;

std::unique_ptr<Font> Font::parse(std::vector<std::uint8_t> bytes) {
    auto face = std::make_unique<Face>();
    face->bytes = std::move(bytes);
    if (FT_Init_FreeType(&face->library) != 0) {
        face->library = nullptr;
        return nullptr;
    }
    if (FT_New_Memory_Face(face->library, face->bytes.data(), static_cast<FT_Long>(face->bytes.size()), 0,
                           &face->face) != 0) {
        face->face = nullptr;
        return nullptr;
    }
    // A positive ascender minus descender is what scale_for divides by; a rejected face is still
    // freed by ~Face.
    if (!FT_IS_SCALABLE(face->face) || face->face->ascender - face->face->descender <= 0) return nullptr;
    return std::unique_ptr<Font>(new Font(std::move(face)));
}

int Font::ascender() const { return face_->face->ascender; }
int Font::descender() const { return face_->face->descender; }

std::uint32_t Font::glyph(char32_t character) const {
    std::lock_guard lock(mutex_);
    return FT_Get_Char_Index(face_->face, character);
}

std::int64_t Font::advance(std::uint32_t glyph) const {
    std::lock_guard lock(mutex_);
    FT_Fixed advance = 0;
    // With the unscaled flags the advance is in font units; on failure 0 leaves the pen where it
    // is.
    if (FT_Get_Advance(face_->face, glyph, unscaled, &advance) != 0) return 0;
    return advance;
}

std::int64_t Font::kerning(std::uint32_t left, std::uint32_t right) const {
    std::lock_guard lock(mutex_);
    if (!FT_HAS_KERNING(face_->face)) return 0;
    FT_Vector kern{};
    if (FT_Get_Kerning(face_->face, left, right, FT_KERNING_UNSCALED, &kern) != 0) return 0;
    return kern.x;
}

void Font::draw_glyph(Canvas& canvas, std::uint32_t glyph, float scale, float pen_x, float baseline,
                      Colour colour) const {
    std::lock_guard lock(mutex_);
    FT_Face face = face_->face;
    // Bitmap glyphs and empty outlines, such as a space, draw nothing; Canvas::text still moves
    // the pen by the advance.
    if (FT_Load_Glyph(face, glyph, unscaled) != 0) return;
    if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) return;
    FT_Outline& outline = face->glyph->outline;
    if (outline.n_points <= 0) return;
    // The slot's outline is ours until the next load: place it in 26.6 pixel units.
    for (int i = 0; i < outline.n_points; ++i) {
        FT_Vector& p = outline.points[i];
        // Example: scale 0.01, pen_x 10, baseline 20 and point (500, 700) give x 15 and y -13,
        // stored as 960 and -832; y -13 lands at canvas y 13, 7 pixels above the baseline.
        const double x = pen_x + static_cast<double>(p.x) * scale;
        const double y = static_cast<double>(p.y) * scale - baseline;
        p.x = static_cast<FT_Pos>(std::lround(x * 64));
        p.y = static_cast<FT_Pos>(std::lround(y * 64));
    }
    SpanTarget target{&canvas, colour};
    FT_Raster_Params params{};
    params.source = &outline;
    // Direct rendering hands each run of covered pixels to blend_spans instead of filling a
    // bitmap; the clip box is in whole pixels, and scan lines -height to -1 are exactly rows
    // height-1 to 0.
    params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
    params.gray_spans = blend_spans;
    params.user = &target;
    params.clip_box.xMin = 0;
    params.clip_box.yMin = -static_cast<FT_Pos>(canvas.height());
    params.clip_box.xMax = static_cast<FT_Pos>(canvas.width());
    params.clip_box.yMax = 0;
    FT_Outline_Render(face_->library, &outline, &params);
}

namespace {

// Example: size 16 with ascender 1900 and descender -500 gives 16 / 2400, about 0.0067 pixels per
// font unit.
float scale_for(const Font& font, float size) { return size / static_cast<float>(font.ascender() - font.descender()); }

}  // namespace

void Canvas::text(const Font& font, std::string_view text, float x, float y, float size, Colour colour) {
    const float s = scale_for(font, size);
    // Capital letters are about 0.7 of the ascender tall: this centres them on y.
    const float baseline = y + font.ascender() * s * 0.7f * 0.5f;
    float pen = x;
    std::uint32_t previous = 0;
    bool first = true;
    for (char32_t character : utf8::code_points(text)) {
        const std::uint32_t glyph = font.glyph(character);
        // Kerning applies between a glyph and the one before it, so the first glyph gets none and
        // the initial `previous` is never used.
        if (!first) pen += font.kerning(previous, glyph) * s;
        font.draw_glyph(*this, glyph, s, pen, baseline, colour);
        pen += font.advance(glyph) * s;
        previous = glyph;
        first = false;
    }
}

namespace {

// Walks the text's characters with the running width (advances and kerning at scale s) after
// each one; stops early when `step` returns false.
template <class Step>
void measure(const Font& font, std::string_view text, float size, Step step) {
    const double s = scale_for(font, size);
    double width = 0;
    std::uint32_t previous = 0;
    bool first = true;
    std::size_t offset = 0;
    while (offset < text.size()) {
        const std::uint32_t glyph = font.glyph(utf8::next(text, offset));
        if (!first) width += font.kerning(previous, glyph) * s;
        width += font.advance(glyph) * s;
        previous = glyph;
        first = false;
        if (!step(width, offset)) return;
    }
}

// Any fraction rounds up, 12.1 to 13; zero or a negative total, possible through negative kerning,
// gives 0.
std::uint64_t whole_pixels(double width) { return width > 0 ? static_cast<std::uint64_t>(std::ceil(width)) : 0; }

}  // namespace

std::uint64_t text_width(const Font& font, std::string_view text, float size) {
    double total = 0;
    measure(font, text, size, [&](double width, std::size_t) {
        total = width;
        return true;
    });
    return whole_pixels(total);
}

std::string_view fitting_start(const Font& font, std::string_view text, float size, std::uint64_t max_width) {
    std::size_t fits = 0;
    // `fits` keeps the byte end of the last character whose rounded width fits. Example: max_width
    // 20 and running widths 8.2, 17.5, 24 round to 9, 18, 24, so the walk stops at the third and
    // two characters remain; if the first already overflows the result is empty.
    measure(font, text, size, [&](double width, std::size_t end) {
        if (whole_pixels(width) > max_width) return false;
        fits = end;
        return true;
    });
    return text.substr(0, fits);
}

std::vector<std::filesystem::path> ui_font_files(const char* windir) {
    std::vector<std::filesystem::path> files;
    if (windir) {
        const std::filesystem::path fonts = std::filesystem::path(windir) / "Fonts";
        files.push_back(fonts / "segoeuisb.ttf");
        files.push_back(fonts / "segoeui.ttf");
    }
    for (const char* path : {
             "/usr/share/fonts/noto/NotoSans-SemiBold.ttf",
             "/usr/share/fonts/noto/NotoSans-Regular.ttf",
             "/usr/share/fonts/truetype/noto/NotoSans-SemiBold.ttf",
             "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf",
             "/usr/share/fonts/cantarell/Cantarell-VF.otf",
             "/usr/share/fonts/TTF/DejaVuSans.ttf",
             "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
         }) {
        files.emplace_back(path);
    }
    return files;
}

std::unique_ptr<Font> load_font(const std::vector<std::filesystem::path>& files) {
    for (const auto& path : files) {
        auto bytes = files::read_all(path);
        if (!bytes) continue;
        if (auto font = Font::parse(std::vector<std::uint8_t>(bytes->begin(), bytes->end()))) return font;
    }
    return nullptr;
}

std::unique_ptr<Font> load_ui_font() { return load_font(ui_font_files(std::getenv("WINDIR"))); }

const Font* ui_font() {
    // The static is initialised once even with concurrent callers; a failed load stores null and
    // is never tried again.
    static const std::unique_ptr<Font> font = load_ui_font();
    return font.get();
}

}  // namespace ombrafell_stream::paint
