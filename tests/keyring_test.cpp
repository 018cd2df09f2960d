// The Secret Service keyring against a real gnome-keyring-daemon on a private bus.
#include "platform/keyring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>

#include "account.h"
#include "platform/clock.h"
#include "store.h"
#include "support/eventually.h"
#include "support/private_keyring.h"
#include "support/temp_dir.h"

namespace {

// The initializer runs before main, and so before gtest builds a fixture whose keyring could reach
// the user's own session. The comma drops the call's result and leaves true.
const bool in_private_session = (qs::test::enter_private_keyring(), true);

constexpr const char* service = "com.quillaron.studio.test";
constexpr const char* account = "device-credential";

class SecretServiceKeyringTest : public ::testing::Test {
protected:
    // Items live in the daemon, not in the fixture, so one left behind would be visible to the
    // next test. The result is dropped because cleaning up is not what is being tested.
    void TearDown() override { (void)keyring.remove(service, account); }
    qs::platform::SecretServiceKeyring keyring;
};

TEST_F(SecretServiceKeyringTest, WritesReplacesReadsAndRemoves) {
    ASSERT_TRUE(in_private_session);
    // The answer has two layers: the outer one says whether the keyring could be asked, the inner
    // one whether it holds the item. A missing item is therefore a success with nothing inside.
    auto missing = keyring.read(service, account);
    ASSERT_TRUE(missing.has_value()) << missing.error();
    EXPECT_FALSE(missing->has_value());

    ASSERT_TRUE(keyring.write(service, account, "first secret").has_value());
    // Bytes beyond ASCII come back exactly.
    const std::string second = "zweite \xc3\xa9 secret";
    // Same service and account as the first write, so the old secret must be replaced, not kept
    // beside the new one.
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

// A caller that took "locked" for "missing" could treat the device as signed out, so the two must
// stay apart.
TEST_F(SecretServiceKeyringTest, LockedKeyringIsAnErrorNeverAMissingItem) {
    ASSERT_TRUE(keyring.write(service, account, "kept").has_value());
    qs::test::lock_private_keyring();

    // The unlock prompt cannot be shown: the read fails instead of answering "missing".
    auto read = keyring.read(service, account);
    EXPECT_FALSE(read.has_value());
    // Writing into a locked keyring fails as well.
    EXPECT_FALSE(keyring.write(service, account, "new").has_value());

    qs::test::unlock_private_keyring();
    // Reading "kept" here also shows that the refused write changed nothing.
    auto again = keyring.read(service, account);
    ASSERT_TRUE(again.has_value()) << again.error();
    ASSERT_TRUE(again->has_value());
    EXPECT_EQ(**again, "kept");
}

TEST_F(SecretServiceKeyringTest, ALockedKeyringIsKeychainAtOnceAndKeepsTheAccount) {
    ASSERT_TRUE(in_private_session);
    ASSERT_TRUE(keyring.write(service, account, "kept").has_value());
    qs::test::TempDir dir;
    auto store = qs::store::Store::open(dir / "catalog.sqlite");
    ASSERT_TRUE(store.has_value()) << store.error();
    const qs::account::Account stored{"a@b.c", "A", "dev-1", "2031-01-01T00:00:00.000Z", {}};
    ASSERT_TRUE(qs::account::write_account(*store, stored).has_value());
    qs::platform::ManualClock clock;
    qs::account::Edges edges;
    // A second keyring object beside the fixture's. Both reach the same daemon, so the runtime
    // finds the item written above.
    edges.keyring = std::make_shared<qs::platform::SecretServiceKeyring>();
    // Only a pointer is handed over. The clock is declared before the runtime and so outlives it.
    edges.clock = &clock;
    edges.service_base = "http://127.0.0.1:9";  // never reached
    edges.keyring_service = service;
    qs::account::AccountRuntime runtime(std::move(edges));
    qs::test::lock_private_keyring();
    {
        // Any prompt would wait for ever here.
        qs::test::SilentPrompter nobody_answers;

        // Background reads and mints: "keychain" at once, without asking.
        const auto started = std::chrono::steady_clock::now();
        // No asker is passed, so this must act as a background read; the one further down passes
        // Asker::user.
        EXPECT_EQ(qs::account::read_credential(runtime).error(), qs::account::AccountError::keychain);
        // The answer "keychain" shows that minting stopped at the credential, before it tried the
        // service.
        EXPECT_EQ(qs::account::mint_session(runtime, *store, "s1").error(), qs::account::AccountError::keychain);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
        EXPECT_FALSE(nobody_answers.asked());
    }
    // Nothing was signed out: the row and the item are still there.
    EXPECT_EQ(qs::account::read_account(*store), stored);
    qs::test::unlock_private_keyring();
    const auto again = qs::account::read_credential(runtime);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, "kept");

    // A user's read asks to unlock and waits on the prompt, until it is stopped.
    qs::test::lock_private_keyring();
    qs::test::SilentPrompter nobody_answers;
    std::stop_source stop;
    // Needs a thread of its own, because the read blocks on the prompt while this thread watches
    // and stops it.
    auto user = std::async(std::launch::async, [&] {
        return qs::account::read_credential(runtime, qs::account::Asker::user, stop.get_token());
    });
    // The future of std::async waits for its task when destroyed. This guard is declared after it
    // and so destroyed first: if an assertion below returns early, the stop is requested before
    // that wait and the test cannot hang.
    struct StopAtExit {
        std::stop_source& stop;
        ~StopAtExit() { stop.request_stop(); }
    } stop_at_exit{stop};
    // Stopping before the prompt was asked for would test a read that had not begun to wait.
    ASSERT_TRUE(qs::test::eventually([&] { return nobody_answers.asked(); }));
    EXPECT_NE(user.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    stop.request_stop();
    // An assertion, because get() on a read that ignored the stop would block for ever.
    ASSERT_EQ(user.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(user.get().error(), qs::account::AccountError::keychain);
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
    // Unlike read, peek still answers while all calls fail, which shows that the refused write and
    // remove left the secret alone.
    EXPECT_EQ(keyring.peek("s", "a"), "secret");
    // Refused writes count too: the one that stored the secret and the one that failed.
    EXPECT_EQ(keyring.calls().writes, 2);
}

}  // namespace
