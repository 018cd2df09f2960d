// The Secret Service keyring against a real gnome-keyring-daemon on a private bus.
#include "platform/keyring.h"

#include <gtest/gtest.h>

#include "support/private_keyring.h"

namespace {

const bool in_private_session = (qs::test::enter_private_keyring(), true);

constexpr const char* service = "com.quillaron.studio.test";
constexpr const char* account = "device-credential";

class SecretServiceKeyringTest : public ::testing::Test {
protected:
    void TearDown() override { (void)keyring.remove(service, account); }
    qs::platform::SecretServiceKeyring keyring;
};

TEST_F(SecretServiceKeyringTest, WritesReplacesReadsAndRemoves) {
    ASSERT_TRUE(in_private_session);
    auto missing = keyring.read(service, account);
    ASSERT_TRUE(missing.has_value()) << missing.error();
    EXPECT_FALSE(missing->has_value());

    ASSERT_TRUE(keyring.write(service, account, "first secret").has_value());
    // Bytes beyond ASCII come back exactly.
    const std::string second = "zweite \xc3\xa9 secret";
    ASSERT_TRUE(keyring.write(service, account, second).has_value());
    auto read = keyring.read(service, account);
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, second);

    // Another account of the same service is another item.
    auto other = keyring.read(service, "other-account");
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(other->has_value());

    ASSERT_TRUE(keyring.remove(service, account).has_value());
    auto gone = keyring.read(service, account);
    ASSERT_TRUE(gone.has_value());
    EXPECT_FALSE(gone->has_value());
    // Removing what is not there succeeds.
    EXPECT_TRUE(keyring.remove(service, account).has_value());
}

TEST_F(SecretServiceKeyringTest, LockedKeyringIsAnErrorNeverAMissingItem) {
    ASSERT_TRUE(keyring.write(service, account, "kept").has_value());
    qs::test::lock_private_keyring();

    // The unlock prompt cannot be shown: the read fails instead of answering "missing".
    auto read = keyring.read(service, account);
    EXPECT_FALSE(read.has_value());
    // Writing into a locked keyring fails as well.
    EXPECT_FALSE(keyring.write(service, account, "new").has_value());

    qs::test::unlock_private_keyring();
    auto again = keyring.read(service, account);
    ASSERT_TRUE(again.has_value()) << again.error();
    ASSERT_TRUE(again->has_value());
    EXPECT_EQ(**again, "kept");
}

TEST(MemoryKeyringTest, FailsLikeALockedKeyringWhenAsked) {
    qs::platform::MemoryKeyring keyring;
    ASSERT_TRUE(keyring.write("s", "a", "secret").has_value());
    keyring.set_failing(qs::platform::MemoryKeyring::Failing::writes);
    EXPECT_FALSE(keyring.write("s", "a", "other").has_value());
    EXPECT_EQ(keyring.read("s", "a").value(), "secret");
    keyring.set_failing(qs::platform::MemoryKeyring::Failing::all);
    EXPECT_FALSE(keyring.read("s", "a").has_value());
    EXPECT_FALSE(keyring.remove("s", "a").has_value());
    EXPECT_EQ(keyring.peek("s", "a"), "secret");
    EXPECT_EQ(keyring.calls().writes, 2);
}

}  // namespace
