/*
 * Checks the error chain: each context() call wraps the error so to_string prints the outermost
 * text first, joined by ": ", and chain() holds one entry per layer. OMB_TRY_CTX either yields a
 * Result's value or returns early with its context added. A cause built from errno still compares
 * equal to the matching std::errc after wrapping.
 */
#include <gtest/gtest.h>

#include "stream/error.hpp"

namespace ombrafell_stream {
namespace {

Result<int> inner(bool fail) {
    if (fail) return Error("the cause");
    return 7;
}

Result<int> outer(bool fail) {
    int v = OMB_TRY_CTX("doing the outer thing", inner(fail));
    return v + 1;
}

TEST(Error, ChainReadsOutermostFirst) {
    auto e = Error("inner cause").context("middle").context("outer");
    EXPECT_EQ(e.to_string(), "outer: middle: inner cause");
    EXPECT_EQ(e.chain().size(), 3u);
}

TEST(Error, TryPropagatesWithContext) {
    EXPECT_EQ(*outer(false), 8);
    auto r = outer(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "doing the outer thing: the cause");
}

TEST(Error, KeepsSystemCause) {
    auto e = Error::from_errno(ENOENT).context("reading x");
    EXPECT_TRUE(e.is(std::errc::no_such_file_or_directory));
    EXPECT_NE(e.to_string().find("reading x: "), std::string::npos);
}

}  // namespace
}  // namespace ombrafell_stream
