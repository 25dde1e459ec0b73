// Comparing rendered images with reference PNG files kept in stream/tests/images.
//
// Regenerating them: run the tests with OMBRAFELL_UPDATE_IMAGES=1 in the environment, e.g.
//   OMBRAFELL_UPDATE_IMAGES=1 ctest --test-dir build/test -R 'Overlay|EndButton'
// Every compared image is then written over its reference file (and the comparison passes);
// look at the new files before committing them.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "stream/paint/canvas.hpp"

namespace ombrafell_test {

// Passes when the canvas has the reference image's size and no channel of any pixel differs
// from it by more than `tolerance`. On a mismatch the rendered image is written beside the
// build for a look, and the failure names it.
testing::AssertionResult matches_reference(const ombrafell_stream::paint::Canvas& canvas, const std::string& name,
                                           int tolerance = 2);

}  // namespace ombrafell_test
