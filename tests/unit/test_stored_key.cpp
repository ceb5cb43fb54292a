// The stored API key over the in-memory key store and a real database file: the legacy
// value in `meta`, its move into the key store, and saving or clearing a key.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ai/messages_api/key_lookup.hpp"
#include "ai/messages_api/stored_key.hpp"
#include "error.hpp"
#include "platform/key_store.hpp"
#include "testing/temp_dir.hpp"

using namespace tracklume;

namespace {

// A key store that refuses every request, as one without a running service does.
class RefusingKeyStore : public platform::KeyStore {
  public:
    std::optional<std::string> read() override { throw AppError::other("no service"); }
    void write(std::string_view) override { throw AppError::other("no service"); }
    void remove() override { throw AppError::other("no service"); }
};

// Reads fine but refuses changes (a locked keyring).
class ReadOnlyKeyStore : public platform::MemoryKeyStore {
  public:
    void write(std::string_view) override { throw AppError::other("locked"); }
    void remove() override { throw AppError::other("locked"); }
};

// Gives each test a database in its own directory and an empty in-memory key store. A test can
// swap the store with use() before it calls the code under test.
class StoredKey : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = db::DbState::open(dir_.path());
        use(std::make_shared<platform::MemoryKeyStore>());
    }
    // Unregisters the store so that it does not carry over into the next test.
    void TearDown() override { platform::set_api_key_store(nullptr); }

    void use(std::shared_ptr<platform::KeyStore> s) {
        // Copied before the move below, which leaves s empty. The test and the registered store
        // then share one object, so writes through store_ are seen by the code under test.
        store_ = s;
        platform::set_api_key_store(std::move(s));
    }
    std::optional<std::string> legacy() {
        // The guard holds the database lock until the value is returned. A missing row gives
        // nullopt, which the tests tell apart from a row holding "".
        auto g = db_->lock();
        return db::get_meta(g.conn(), anthropic::kLegacyKeyMeta);
    }
    void set_legacy(const std::string& v) {
        auto g = db_->lock();
        db::set_meta(g.conn(), anthropic::kLegacyKeyMeta, v);
    }

    // Declared before db_ because members are destroyed in reverse order: the database goes first,
    // then its directory.
    test::TempDir dir_;
    std::unique_ptr<db::DbState> db_;
    std::shared_ptr<platform::KeyStore> store_;
};

TEST_F(StoredKey, NothingStoredReadsAsAbsent) {
    EXPECT_EQ(anthropic::read_stored_key(*db_), std::nullopt);
}

TEST_F(StoredKey, KeyStoreItemWinsOverLegacyRow) {
    store_->write("sk-item");
    set_legacy("sk-legacy");
    EXPECT_EQ(anthropic::read_stored_key(*db_), "sk-item");
    EXPECT_EQ(legacy(), "sk-legacy");  // left for the next save to delete
}

TEST_F(StoredKey, LegacyValueMovesIntoKeyStoreOnFirstRead) {
    set_legacy("sk-legacy");
    EXPECT_EQ(anthropic::read_stored_key(*db_), "sk-legacy");
    EXPECT_EQ(store_->read(), "sk-legacy");
    EXPECT_EQ(legacy(), std::nullopt);
    // The row is gone by now, so this second read has to be answered from the key store.
    EXPECT_EQ(anthropic::read_stored_key(*db_), "sk-legacy");
}

// An empty row reads as "", not as absent, and is not moved: the key store stays without an item.
TEST_F(StoredKey, EmptyLegacyValueCountsAsStoredAndStaysInMeta) {
    set_legacy("");
    EXPECT_EQ(anthropic::read_stored_key(*db_), "");
    EXPECT_EQ(store_->read(), std::nullopt);
    EXPECT_EQ(legacy(), "");
}

// Here the store's read works and finds nothing, but the write of the move throws. The row must
// survive, as it is still the sole copy of the key.
TEST_F(StoredKey, LegacyValueStaysInMetaWhenKeyStoreRefusesIt) {
    use(std::make_shared<ReadOnlyKeyStore>());
    set_legacy("sk-legacy");
    EXPECT_EQ(anthropic::read_stored_key(*db_), "sk-legacy");
    EXPECT_EQ(legacy(), "sk-legacy");
}

// Unlike the read-only case, the store's read itself throws; the error must not reach the caller
// while the row can answer.
TEST_F(StoredKey, UnreachableKeyStoreStillReadsLegacyValueWithoutMovingIt) {
    use(std::make_shared<RefusingKeyStore>());
    set_legacy("sk-legacy");
    EXPECT_EQ(anthropic::read_stored_key(*db_), "sk-legacy");
    EXPECT_EQ(legacy(), "sk-legacy");
}

TEST_F(StoredKey, SaveStoresItemAndDeletesLegacyRow) {
    set_legacy("sk-legacy");
    anthropic::save_stored_key(*db_, "sk-new");
    EXPECT_EQ(store_->read(), "sk-new");
    EXPECT_EQ(legacy(), std::nullopt);
}

TEST_F(StoredKey, SavingEmptyTextClearsBothSources) {
    store_->write("sk-item");
    set_legacy("sk-legacy");
    anthropic::save_stored_key(*db_, "");
    EXPECT_EQ(store_->read(), std::nullopt);
    EXPECT_EQ(legacy(), std::nullopt);
    EXPECT_EQ(anthropic::read_stored_key(*db_), std::nullopt);
    anthropic::save_stored_key(*db_, "");  // clearing again is no failure
}

TEST_F(StoredKey, RefusedSaveChangesNothing) {
    use(std::make_shared<RefusingKeyStore>());
    set_legacy("sk-legacy");
    try {
        anthropic::save_stored_key(*db_, "sk-new");
        // FAIL returns from the test, so the last check runs only after an AppError was caught.
        FAIL() << "save succeeded";
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Other);
        EXPECT_EQ(e.display(), "no service");
    }
    // The row may be deleted only once the store has taken the new key; deleting first would lose
    // the old key on a refusal.
    EXPECT_EQ(legacy(), "sk-legacy");
}

TEST(MemoryKeyStore, AddReplaceRemove) {
    platform::MemoryKeyStore s;
    EXPECT_EQ(s.read(), std::nullopt);
    s.write("a");
    s.write("b");
    EXPECT_EQ(s.read(), "b");
    s.remove();
    // Removing from an empty store must not throw.
    s.remove();
    EXPECT_EQ(s.read(), std::nullopt);
}

// A key store whose read waits until the test lets it answer (a keyring asking for its
// password), then answers with the item it holds.
class GatedKeyStore : public platform::MemoryKeyStore {
  public:
    std::optional<std::string> read() override {
        std::unique_lock lock(mu_);
        // The predicate lets a read that comes after open() pass at once, and sends spurious
        // wakeups back to waiting.
        cv_.wait(lock, [this] { return open_; });
        lock.unlock();
        return MemoryKeyStore::read();
    }
    void open() {
        std::lock_guard lock(mu_);
        // Stays set, so later reads do not wait and the second open() in TearDown does no harm.
        open_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Swaps in a store whose read blocks, so a test can act while a lookup is still waiting for its
// answer.
class StartupKeyLookup : public StoredKey {
  protected:
    void SetUp() override {
        StoredKey::SetUp();
        gated_ = std::make_shared<GatedKeyStore>();
        // Only read() is gated, so this write does not block.
        gated_->write("sk-late");
        use(gated_);
    }
    void TearDown() override {
        gated_->open();  // never leave a worker waiting
        StoredKey::TearDown();
    }
    std::shared_ptr<GatedKeyStore> gated_;
    anthropic::AnthropicState anth_;
};

TEST_F(StartupKeyLookup, StartsWithoutWaitingAndAppliesTheKeyWhenTheStoreAnswers) {
    auto lookup = anthropic::KeyLookup::start(anth_, *db_);
    EXPECT_FALSE(lookup->settled());
    // With the gate closed the wait has to run out and report false.
    EXPECT_FALSE(lookup->wait_settled(std::chrono::milliseconds(50)));
    {
        // The lock is dropped at the end of this block, before the gate opens; keeping it while
        // waiting could stall a lookup that needs mu to apply the key.
        std::lock_guard lock(anth_.mu);
        EXPECT_FALSE(anth_.client.api_key().has_value());
    }
    gated_->open();
    ASSERT_TRUE(lookup->wait_settled(std::chrono::seconds(30)));
    std::lock_guard lock(anth_.mu);
    EXPECT_EQ(anth_.client.api_key(), "sk-late");
}

TEST_F(StartupKeyLookup, AKeySavedOrClearedMeanwhileIsNotUndoneByTheLateAnswer) {
    auto lookup = anthropic::KeyLookup::start(anth_, *db_);
    {
        std::lock_guard lock(anth_.mu);  // what set_anthropic_key does with the empty text
        // Done under the same lock as the change of key, so that no late answer can slip in
        // between the two steps.
        lookup->supersede();
        anth_.client.set_api_key(std::string());
    }
    gated_->open();
    ASSERT_TRUE(lookup->wait_settled(std::chrono::seconds(30)));
    std::lock_guard lock(anth_.mu);
    // The store still holds "sk-late"; reading "" shows that the cleared key stood and the answer
    // was dropped.
    EXPECT_EQ(anth_.client.api_key(), "");
}

TEST_F(StartupKeyLookup, AbandonedLookupLeavesTheStatesAlone) {
    auto lookup = anthropic::KeyLookup::start(anth_, *db_);
    // Comes before the gate opens, so the answer arrives at an abandoned lookup. That lookup must
    // still settle, yet leave the client without a key.
    lookup->abandon();
    gated_->open();
    ASSERT_TRUE(lookup->wait_settled(std::chrono::seconds(30)));
    std::lock_guard lock(anth_.mu);
    EXPECT_FALSE(anth_.client.api_key().has_value());
}

}  // namespace
