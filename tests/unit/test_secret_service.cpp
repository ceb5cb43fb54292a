// The key store against a real Secret Service, and without one. Run by CTest through
// tests/support/with_keyring.sh (a private D-Bus session with gnome-keyring unlocked by
// an empty password) and, for the NoService cases, with no session bus at all.

#include <gtest/gtest.h>

#include "error.hpp"
#include "platform/key_store.hpp"

using namespace tracklume;

namespace {

TEST(SecretService, StoresReplacesReadsAndDeletesTheItem) {
    auto s = platform::make_secret_service_store();
    s->remove();
    EXPECT_EQ(s->read(), std::nullopt);
    const std::string hostile = "sk-ant-'\"$(x)`y`\\ \u00e9\u6f22\n";
    s->write("sk-first");
    s->write(hostile);
    EXPECT_EQ(s->read(), hostile);
    // A second handle (a new process would do the same) sees the same item.
    EXPECT_EQ(platform::make_secret_service_store()->read(), hostile);
    s->remove();
    EXPECT_EQ(s->read(), std::nullopt);
    s->remove();
}

TEST(SecretService, RefusesKeyWithNulCharacter) {
    auto s = platform::make_secret_service_store();
    EXPECT_THROW(s->write(std::string("sk\0x", 4)), AppError);
}

TEST(NoService, EveryRequestFailsWithClearError) {
    auto s = platform::make_secret_service_store();
    for (int op = 0; op < 3; ++op) {
        try {
            if (op == 0) {
                (void)s->read();
            } else if (op == 1) {
                s->write("sk-x");
            } else {
                s->remove();
            }
            ADD_FAILURE() << "request " << op << " succeeded without a Secret Service";
        } catch (const AppError& e) {
            EXPECT_EQ(e.kind(), AppError::Kind::Other);
            EXPECT_NE(e.display().find("No Secret Service is running"), std::string::npos)
                << e.display();
            EXPECT_EQ(e.display().find("sk-x"), std::string::npos);
        }
    }
}

}  // namespace
