// Real files from other encoders, decoded through the plug-in as a host reads them.
#include <gtest/gtest.h>

#include <string>

#include "md5.h"
#include "test_support.h"

// The digest the corpus checks rest on, against the RFC 1321 test suite and across block edges.
TEST(CorpusDecode, Md5MatchesKnownDigests)
{
    struct Case {
        std::string text;
        const char *digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(md5_hex(c.text.data(), c.text.size()), c.digest) << '"' << c.text << '"';
        Md5 piecewise;
        for (char ch : c.text)
            piecewise.update(&ch, 1);
        EXPECT_EQ(piecewise.hex_digest(), c.digest) << "byte by byte: \"" << c.text << '"';
    }
}
