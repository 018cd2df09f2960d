/*
 * Checks the digest, hex, Base64, random and derived-id functions against fixed answers and
 * against one another. Known vectors pin the exact output first. The piecewise and round-trip
 * tests then compare the functions with each other, so they show little if the vectors fail. The
 * decoders and random_bytes give a result that holds either a value or an error, so a test looks
 * at which one it holds before reading the value. The last test takes its cases from a JSON file
 * in the source tree instead of a table here.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <string>

using namespace qs::platform;

namespace {

TEST(Crypto, Sha256KnownVectors) {
    struct Case {
        std::string input;
        const char* hex;
    };
    // Two rows sit at padding edges. The 56-byte text leaves no room for the length in its first
    // 64-byte block, and a million letters fill exactly 15,625 blocks, so the padding needs a
    // block of its own. The last row passes its length, 3, or the string would end at the NUL.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
    };
    for (const auto& c : cases) {
        // Cut to 20 characters, or a failure would print the million letters.
        SCOPED_TRACE(c.input.substr(0, 20));
        EXPECT_EQ(sha256_hex(c.input), c.hex);
        EXPECT_EQ(to_hex(sha256(c.input)), c.hex);
    }
}

TEST(Crypto, IncrementalDigestMatchesWholeAndStartsOverAfterFinish) {
    std::string data;
    // The i / 13 part keeps the bytes from repeating every 256 positions, so a block hashed twice
    // or out of order changes the digest.
    for (int i = 0; i < 10'000; ++i) data += static_cast<char>(i * 7 + i / 13);
    const auto whole = sha256(data);

    Sha256 digester;
    // Uneven pieces cross the 64-byte block boundaries in every way.
    std::size_t at = 0;
    // The piece sizes run 1, 4, 13, 40, 24, 73, 26 and so on. They stay within 1 to 97, so the
    // loop moves forward each time, and substr shortens the last piece to what is left.
    for (std::size_t piece = 1; at < data.size(); piece = piece * 3 % 97 + 1) {
        digester.update(std::string_view(data).substr(at, piece));
        at += piece;
    }
    EXPECT_EQ(digester.finish(), whole);
    EXPECT_EQ(to_hex(digester.finish()), sha256_hex("")) << "finish starts a fresh digest";
    digester.update(std::string_view("ab"));
    digester.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("c"), 1));
    // Moved after "ab" and "c" have been added, so the input taken so far has to travel with the
    // object.
    Sha256 moved = std::move(digester);
    EXPECT_EQ(to_hex(moved.finish()), sha256_hex("abc"));
}

TEST(Crypto, HexIsLowerCaseOfEveryByte) {
    // The length 5 is given because the text starts with a NUL. The bytes 00 and 0f also show that
    // leading zeros are kept.
    EXPECT_EQ(to_hex(std::string_view("\x00\x0f\xf0\xff\x7a", 5)), "000ff0ff7a");
    EXPECT_EQ(to_hex(std::string_view()), "");
}

TEST(Crypto, Base64KnownVectors) {
    struct Case {
        std::string bytes;
        const char* standard;
        const char* url;
    };
    // Lengths 0 to 6 meet each remainder of three twice. The bytes fb ff give the six-bit values
    // 62, 63 and 60, and the first two are where the alphabets differ: +/ against -_.
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff", "+/8=", "-_8"},
        {std::string("\x00\x00\x00", 3), "AAAA", "AAAA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(base64(c.bytes), c.standard);
        EXPECT_EQ(base64url(c.bytes), c.url);
        EXPECT_EQ(base64_decode(c.standard), c.bytes);
        EXPECT_EQ(base64url_decode(c.url), c.bytes);
    }
}

TEST(Crypto, Base64UrlRoundTripsEveryLengthAndByte) {
    std::string bytes;
    // The byte is appended at the end of a round, so the first round tests the empty string. Steps
    // of 37 reach all 256 byte values, because 37 is odd.
    for (int length = 0; length < 300; ++length) {
        const auto text = base64url(bytes);
        EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
        const auto back = base64url_decode(text);
        ASSERT_TRUE(back.has_value()) << back.error();
        ASSERT_EQ(*back, bytes);
        ASSERT_EQ(base64_decode(base64(bytes)), bytes);
        bytes += static_cast<char>(length * 37 + 11);
    }
}

TEST(Crypto, StrictDecodingRefusesMalformedText) {
    struct Case {
        const char* text;
        const char* why;
    };
    // In "Zh" the two characters carry 12 bits for one byte, and the last four are 0001 instead of
    // zero. Accepting it would give the byte "f" two spellings.
    const Case url_cases[] = {
        {"Zg==", "padding"},
        {"Zm8=", "padding"},
        {"Z", "a single character left over"},
        {"Zm9vY", "five characters"},
        {"Zm9v+g", "standard alphabet"},
        {"Zm9v/g", "standard alphabet"},
        {"Zm 9v", "space"},
        {"Zm9v\n", "new line"},
        {"Zh", "unused bits set (Zg is canonical)"},
        {"Zm9", "unused bits set (Zm8 is canonical)"},
        {"Zm9v\xc3\xa9", "non-ASCII"},
    };
    for (const auto& c : url_cases) {
        const auto result = base64url_decode(c.text);
        EXPECT_FALSE(result.has_value()) << c.text << ": " << c.why;
        if (!result) {
            EXPECT_FALSE(result.error().empty());
        }
    }
    // Here the padding is required, while the URL form above refuses it.
    const Case standard_cases[] = {
        {"Zg", "missing padding"},
        {"Zg=", "short padding"},
        {"Zg===", "extra padding"},
        {"Z===", "padding for a single character"},
        {"====", "only padding"},
        {"Zg==Zg==", "padding in the middle"},
        {"Zm-v", "URL alphabet"},
        {"Zh==", "unused bits set"},
        {"Zm 9v", "space"},
    };
    for (const auto& c : standard_cases) {
        EXPECT_FALSE(base64_decode(c.text).has_value()) << c.text << ": " << c.why;
    }
}

TEST(Crypto, RandomBytesHaveTheLengthAndDiffer) {
    // Asking for no bytes is a success with an empty value, not an error.
    EXPECT_EQ(random_bytes(0).value(), "");
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const auto bytes = random_bytes(32);
        ASSERT_TRUE(bytes.has_value()) << bytes.error();
        EXPECT_EQ(bytes->size(), 32u);
        seen.insert(*bytes);
    }
    EXPECT_EQ(seen.size(), 20u);
}

}  // namespace

// The shared vectors file is also read by the web application's tests, so the
// page and the program derive the same ids from the same keys.
TEST(Crypto, DerivedIdsMatchTheSharedVectors) {
    std::ifstream file(std::string(QS_SOURCE_DIR) + "/tests/data/derived-ids.json");
    ASSERT_TRUE(file) << "tests/data/derived-ids.json";
    const auto vectors = nlohmann::json::parse(file).at("vectors");
    // With an empty list the loop below would pass without checking anything.
    ASSERT_FALSE(vectors.empty());
    for (const auto& v : vectors) {
        const auto kind = v.at("kind").get<std::string>();
        const auto key = v.at("key").get<std::string>();
        EXPECT_EQ(qs::platform::derived_id(kind, key), v.at("id").get<std::string>()) << kind << ":" << key;
    }
    // Version and variant bits hold whatever the digest bytes were.
    for (const auto& key : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
        const auto id = qs::platform::derived_id("media", key);
        // In the 8-4-4-4-12 layout, index 14 starts the third group and holds the version. Index
        // 19 starts the fourth, where the variant bits 10 leave only 8, 9, a or b.
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    }
}
