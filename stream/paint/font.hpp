// The UI font: one outline font face (TrueType or OpenType) parsed with FreeType, the text
// measuring done with it, and the one font of the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "stream/paint/canvas.hpp"

namespace ombrafell_stream::paint {

// Face 0 of a font file, kept with its bytes. Lengths are in font units; a text of size s
// pixels is drawn at scale s / (ascender - descender). Safe to share between threads.
class Font {
public:
    // The face, or none when the bytes are not a scalable TrueType or OpenType font.
    static std::unique_ptr<Font> parse(std::vector<std::uint8_t> bytes);
    ~Font();
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

    int ascender() const;
    int descender() const;
    // The glyph of a character through the face's character map; 0 when it has none.
    std::uint32_t glyph(char32_t character) const;
    std::int64_t advance(std::uint32_t glyph) const;
    std::int64_t kerning(std::uint32_t left, std::uint32_t right) const;

    // Rasterises the glyph's outline at `scale` with its origin at (pen_x, baseline) in canvas
    // pixels, and blends the colour into the canvas at each pixel's coverage.
    void draw_glyph(Canvas& canvas, std::uint32_t glyph, float scale, float pen_x, float baseline,
                    Colour colour) const;

private:
    struct Face;
    explicit Font(std::unique_ptr<Face> face);
    std::unique_ptr<Face> face_;
    mutable std::mutex mutex_;  // a FreeType face serves one call at a time
};

// The width of the UTF-8 text at `size` pixels: advances and kerning, rounded up to a whole
// pixel; 0 for an empty text.
std::uint64_t text_width(const Font& font, std::string_view text, float size);

// The longest start of the text, cut between characters, whose `text_width` is at most
// `max_width`. It reads no further than the first character that does not fit.
std::string_view fitting_start(const Font& font, std::string_view text, float size, std::uint64_t max_width);

// The files tried for the UI font, in order: with `windir`, the system's own UI fonts in its
// "Fonts" folder, then the usual places of common fonts on Linux.
std::vector<std::filesystem::path> ui_font_files(const char* windir);

// The first of the files that can be read whole and parsed, or none. Failures are skipped
// without a message.
std::unique_ptr<Font> load_font(const std::vector<std::filesystem::path>& files);

// The font from `ui_font_files` with the environment's WINDIR, or none.
std::unique_ptr<Font> load_ui_font();

// The font of the process, loaded by the first call (once, whichever thread asks first) and
// kept until the process ends; none when no font could be loaded.
const Font* ui_font();

}  // namespace ombrafell_stream::paint
