// The stored API key over the in-memory key store and a real database file: the legacy
// value in `meta`, its move into the key store, and saving or clearing a key.

#include <gtest/gtest.h>

#include "anthropic/stored_key.hpp"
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

class StoredKey : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = db::DbState::open(dir_.path());
        use(std::make_shared<platform::MemoryKeyStore>());
    }
    void TearDown() override { platform::set_api_key_store(nullptr); }

    void use(std::shared_ptr<platform::KeyStore> s) {
        store_ = s;
        platform::set_api_key_store(std::move(s));
    }
    std::optional<std::string> legacy() {
        auto g = db_->lock();
        return db::get_meta(g.conn(), anthropic::kLegacyKeyMeta);
    }
    void set_legacy(const std::string& v) {
        auto g = db_->lock();
        db::set_meta(g.conn(), anthropic::kLegacyKeyMeta, v);
    }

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
    EXPECT_EQ(anthropic::read_stored_key(*db_), "sk-legacy");
}

TEST_F(StoredKey, EmptyLegacyValueCountsAsStoredAndStaysInMeta) {
    set_legacy("");
    EXPECT_EQ(anthropic::read_stored_key(*db_), "");
    EXPECT_EQ(store_->read(), std::nullopt);
    EXPECT_EQ(legacy(), "");
}

TEST_F(StoredKey, LegacyValueStaysInMetaWhenKeyStoreRefusesIt) {
    use(std::make_shared<ReadOnlyKeyStore>());
    set_legacy("sk-legacy");
    EXPECT_EQ(anthropic::read_stored_key(*db_), "sk-legacy");
    EXPECT_EQ(legacy(), "sk-legacy");
}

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
        FAIL() << "save succeeded";
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Other);
        EXPECT_EQ(e.display(), "no service");
    }
    EXPECT_EQ(legacy(), "sk-legacy");
}

TEST(MemoryKeyStore, AddReplaceRemove) {
    platform::MemoryKeyStore s;
    EXPECT_EQ(s.read(), std::nullopt);
    s.write("a");
    s.write("b");
    EXPECT_EQ(s.read(), "b");
    s.remove();
    s.remove();
    EXPECT_EQ(s.read(), std::nullopt);
}

}  // namespace
