// The asset table lookup: lookup order, percent-decoding, content types,
// one stream per distinct file, and the decoded-file cache.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "shell/assets.hpp"

namespace tracklume::shell {
// The declaration must match the definition's namespace and signature exactly; otherwise the test
// executable does not link.
const AssetTable& fixture_assets();
}

namespace {

using tracklume::shell::AssetServer;
using tracklume::shell::content_type_for;
using tracklume::shell::decompress_stream;
using tracklume::shell::fixture_assets;
using tracklume::shell::percent_decode;
using tracklume::shell::resolve_asset;

std::string found(std::string_view path) {
    const auto* e = resolve_asset(fixture_assets(), path);
    return e ? std::string(e->key) : std::string("<none>");
}

TEST(AssetLookup, KeysHaveALeadingSlashAndAreSorted) {
    const auto& t = fixture_assets();
    // Stops here on an empty table, since the loop below would then pass without having checked
    // anything.
    ASSERT_GT(t.entry_count, 0u);
    for (size_t i = 0; i < t.entry_count; ++i) {
        EXPECT_EQ(t.entries[i].key.substr(0, 1), "/");
        if (i) {
            // The comparison is strict, so it rules out duplicate keys as well as a wrong order.
            // The first entry is left out because it has no predecessor and i - 1 would wrap
            // around.
            EXPECT_LT(t.entries[i - 1].key, t.entries[i].key);
        }
    }
    EXPECT_NE(t.find("/index.html"), nullptr);
    EXPECT_NE(t.find("/static/app.js"), nullptr);
    // The table's own find takes the key literally. Adding a slash, trying ".html" and falling
    // back to the start page are left to resolve_asset.
    EXPECT_EQ(t.find("index.html"), nullptr);
}

TEST(AssetLookup, RouteFindsItsPage) {
    EXPECT_EQ(found("/duplicates"), "/duplicates.html");
    EXPECT_EQ(found("/library"), "/library.html");
    EXPECT_EQ(found("/library/"), "/library.html");
    EXPECT_EQ(found("/library.html"), "/library.html");
}

TEST(AssetLookup, RootAndEmptyServeTheDashboard) {
    EXPECT_EQ(found("/"), "/index.html");
    EXPECT_EQ(found(""), "/index.html");
}

TEST(AssetLookup, UnknownRouteServesTheDashboard) {
    EXPECT_EQ(found("/no-such-route"), "/index.html");
    // The fallback does not look at the extension: a missing script also gets the start page, not
    // a null entry.
    EXPECT_EQ(found("/static/missing.js"), "/index.html");
}

TEST(AssetLookup, NotFoundPageIsServedByItsName) {
    EXPECT_EQ(found("/404.html"), "/404.html");
    // The 404 page is an ordinary entry reached by its name. Unknown routes get "/index.html"
    // instead, as the test above shows.
    EXPECT_EQ(found("/404"), "/404.html");
    EXPECT_EQ(found("/_not-found"), "/_not-found.html");
}

TEST(AssetLookup, FolderFindsItsIndex) {
    // The full key matters here: the fallback for unknown routes would give "/index.html", so only
    // "/docs/index.html" proves that the folder was found.
    EXPECT_EQ(found("/docs"), "/docs/index.html");
}

TEST(AssetLookup, PathIsPercentDecoded) {
    EXPECT_EQ(found("/static/with%20space/a%20b.txt"), "/static/with space/a b.txt");
    // "%2F" turns into "/" before the table is searched, so an encoded separator matches a key
    // just like a plain one.
    EXPECT_EQ(found("/static%2Fapp.js"), "/static/app.js");
    // "%6C" is "l", so the decoded route is "/duplicates" and ".html" is tried after decoding.
    EXPECT_EQ(found("/dup%6Cicates"), "/duplicates.html");
    // The trailing "/" is dropped before decoding: an encoded one stays and finds nothing.
    EXPECT_EQ(found("/library%2F"), "/index.html");
}

TEST(AssetLookup, PathWithoutLeadingSlash) {
    // The table itself has no key without a slash, so resolve_asset has to supply it before the
    // lookup.
    EXPECT_EQ(found("library"), "/library.html");
}

TEST(AssetLookup, PercentDecodeKeepsBrokenSequences) {
    EXPECT_EQ(percent_decode("a%20b"), "a b");
    EXPECT_EQ(percent_decode("100%"), "100%");
    // "%zz" has no hex digits and "%4" ends after one digit. Both are copied through unchanged,
    // with no error and no dropped characters.
    EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
    // Hex digits are accepted in either case.
    EXPECT_EQ(percent_decode("%2f%2F"), "//");
}

TEST(AssetLookup, NothingAnswersWithoutAStartPage) {
    const tracklume::shell::AssetEntry entries[] = {{"/a.js", 0}};
    const tracklume::shell::AssetStream streams[] = {{0, 0, 0}};
    const unsigned char data[1] = {0};
    // A table made by hand with the single key "/a.js". The lookups below compare keys only, so
    // the stream record and the data byte are mere fillers.
    tracklume::shell::AssetTable t{entries, 1, streams, 1, data};
    // The fallback needs "/index.html" in the table. Without it an unknown path gives null, so
    // callers of resolve_asset must be ready for that.
    EXPECT_EQ(resolve_asset(t, "/missing"), nullptr);
    EXPECT_NE(resolve_asset(t, "/a.js"), nullptr);
}

TEST(AssetContent, IdenticalFilesShareOneStream) {
    const auto& t = fixture_assets();
    const auto* a = t.find("/404.html");
    const auto* b = t.find("/_not-found.html");
    // Both entries are dereferenced next, so a missing one has to end the test here.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->stream, b->stream);
    std::set<uint32_t> streams;
    for (size_t i = 0; i < t.entry_count; ++i) {
        streams.insert(t.entries[i].stream);
    }
    // Counts the distinct stream numbers used by the entries; equality with stream_count means
    // that no stream is left without an entry.
    EXPECT_EQ(streams.size(), t.stream_count);
    // The 404 pair is the one duplicate in the fixture, hence one stream fewer than entries.
    // Adding another file with identical content to the fixture changes this difference.
    EXPECT_EQ(t.stream_count, t.entry_count - 1);
}

TEST(AssetContent, StreamsDecompressToTheFiles) {
    const auto& t = fixture_assets();
    EXPECT_EQ(decompress_stream(t, t.find("/static/app.js")->stream), "console.log(\"app\");\n");
    EXPECT_EQ(decompress_stream(t, t.find("/library.html")->stream),
              "<!doctype html><title>library</title>\n");
    // Stream numbers start at 0, so stream_count is the first one out of range. It must throw, not
    // read past the stream array.
    EXPECT_THROW(decompress_stream(t, static_cast<uint32_t>(t.stream_count)), std::runtime_error);
}

TEST(AssetContent, ContentTypes) {
    AssetServer s(fixture_assets(), false);
    // The type is copied into a string because the served result is a temporary that ends with the
    // statement.
    auto type = [&](std::string_view path) { return std::string(s.serve(path)->content_type); };
    EXPECT_EQ(type("/"), "text/html");
    EXPECT_EQ(type("/library"), "text/html");  // a route answered by its page
    EXPECT_EQ(type("/404.html"), "text/html");
    EXPECT_EQ(type("/static/style.css"), "text/css");
    EXPECT_EQ(type("/static/app.js"), "text/javascript");
    EXPECT_EQ(type("/library.txt"), "text/plain");
    EXPECT_EQ(type("/library/__PAGE__.txt"), "text/plain");
    EXPECT_EQ(type("/static/media/font.woff2"), "application/font-woff");  // by signature
    EXPECT_EQ(type("/static/media/logo.svg"), "image/svg+xml");
    EXPECT_EQ(type("/favicon.ico"), "image/vnd.microsoft.icon");
}

TEST(AssetContent, SignatureWinsOverExtension) {
    EXPECT_EQ(content_type_for("wOF2....", "x.bin"), "application/font-woff");
    // The content starts with the PNG signature, so the misleading ".jpg" is ignored.
    EXPECT_EQ(content_type_for("\x89PNG\r\n\x1a\n....", "art.jpg"), "image/png");
    EXPECT_EQ(content_type_for("\xff\xd8\xff\xe0", "art"), "image/jpeg");
    // With neither a known signature nor a known extension, the generic binary type is the answer.
    EXPECT_EQ(content_type_for("hello", "x.unknown"), "application/octet-stream");
    // The extension is matched without regard to case.
    EXPECT_EQ(content_type_for("<svg/>", "A.SVG"), "image/svg+xml");
}

TEST(AssetServerCache, CachedBodiesAreSharedAndEqual) {
    AssetServer cached(fixture_assets(), true);
    AssetServer plain(fixture_assets(), false);
    auto a = cached.serve("/library");
    auto b = cached.serve("/library.html");
    auto c = plain.serve("/library");
    ASSERT_TRUE(a && b && c);
    // Compares the pointers: both paths lead to the key "/library.html", so the cache must hand
    // out the same decoded buffer twice.
    EXPECT_EQ(a->body.get(), b->body.get());
    // The server without a cache decodes for itself, so here only the bytes are compared.
    EXPECT_EQ(*a->body, *c->body);
    EXPECT_EQ(a->key, "/library.html");
}

// The table built into this executable: the web build's pages, or the built-in page.
TEST(EmbeddedAssets, StartPageAndRoutes) {
    const auto& t = tracklume::shell::embedded_assets();
    ASSERT_NE(t.find("/index.html"), nullptr);
    EXPECT_EQ(resolve_asset(t, "/")->key, "/index.html");
    EXPECT_EQ(resolve_asset(t, "/no-such-route")->key, "/index.html");
    // These pages exist only when the web build is embedded; the built-in page alone must still
    // pass the checks above.
    if (t.find("/duplicates.html") != nullptr) {
        EXPECT_EQ(resolve_asset(t, "/duplicates")->key, "/duplicates.html");
        EXPECT_EQ(resolve_asset(t, "/404.html")->key, "/404.html");
    }
    AssetServer s(t, false);
    for (size_t i = 0; i < t.entry_count; ++i) {
        auto r = s.serve(t.entries[i].key);
        ASSERT_TRUE(r) << t.entries[i].key;
        // Decodes what each entry points at and compares its length with the size recorded in the
        // table, which shows up a stream number or a size that does not belong to the file.
        EXPECT_EQ(r->body->size(), t.streams[t.entries[i].stream].raw_size);
    }
}

}  // namespace
