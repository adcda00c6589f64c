/*
 * Checks MD5 digests against a table of known texts, each hashed in one call and again through an
 * MD5 object fed piece by piece. Both ways must give the table's lower-case hex. A last test calls
 * the object's methods out of order and checks the exact stderr text and that the digest survives.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nbxfiles/md5.h"

namespace {

using nbx::files::MD5;
using nbx::files::md5_hex;

struct DigestCase {
    std::string text;
    const char* hex;
};

std::vector<DigestCase> digest_cases() {
    return {
        // The test suite of RFC 1321.
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890"
         "1234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // Lengths around the padding boundary: the length field fits in the
        // last block (55), needs a block of its own (56), or the message
        // fills whole blocks (64, 120).
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {std::string(119, 'a'), "8a7bd0732ed6a28ce75f6dabc90e1613"},
        {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
    };
}

// `piece` must not be zero, or the loop would never advance. An empty text makes no update call at
// all, so finalize runs on a fresh object.
std::string digest_in_pieces(const std::string& text, size_t piece) {
    MD5 md5;
    for (size_t at = 0; at < text.size(); at += piece) {
        // The last piece may be shorter: 120 bytes in pieces of 100 go in as 100, then 20.
        const size_t n = std::min(piece, text.size() - at);
        md5.update(text.data() + at, static_cast<uint32_t>(n));
    }
    md5.finalize();
    return md5.hex_digest();
}

}  // namespace

TEST(MD5, KnownDigests) {
    for (const auto& c : digest_cases()) {
        EXPECT_EQ(md5_hex(c.text), c.hex) << "length " << c.text.size();
    }
}

TEST(MD5, AnySplitGivesTheSameDigest) {
    for (const auto& c : digest_cases()) {
        // MD5 works on 64-byte blocks, so these sizes fall just short of a block, on it and past
        // it.
        for (size_t piece : {1, 3, 63, 64, 65, 100}) {
            EXPECT_EQ(digest_in_pieces(c.text, piece), c.hex)
                << "length " << c.text.size() << " in pieces of " << piece;
        }
    }
}

TEST(MD5, MisusePrintsAndChangesNothing) {
    MD5 md5;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(md5.hex_digest(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "MD5::hex_digest:  Can't get digest if you haven't finalized the digest!\n");

    // The same object goes on after the refused read, so that read must not have finalized or
    // disturbed it.
    md5.update("abc", 3);
    md5.finalize();
    ::testing::internal::CaptureStderr();
    md5.update("def", 3);
    md5.finalize();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "MD5::update:  Can't update a finalized digest!\n"
              "MD5::finalize:  Already finalized this digest!\n");
    // Still the table's digest of "abc": the late "def" left no trace.
    EXPECT_EQ(md5.hex_digest(), "900150983cd24fb0d6963f7d28e17f72");
}
