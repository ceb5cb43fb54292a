// The strict JSON reader and its typed accessors. Whatever the input: only AppError::Json
// escapes; an accepted document prints and reads back to the same value; every accessor
// agrees with the value's type and range; the direct writers print what dump prints; the
// string-list reader of text columns accepts exactly the arrays of strings.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "support/json.hpp"
#include "support/json_text.hpp"

namespace {

using tracklume::AppError;
using tracklume::json::Json;
namespace json = tracklume::json;
namespace support = tracklume::support;

// Only AppError counts as a refusal. Another exception type passes through and ends the run, which
// is how the targets notice a wrong exception.
template <typename F>
bool succeeds(F&& f) {
    try {
        f();
        return true;
    } catch (const AppError&) {
        return false;
    }
}

// Works out separately whether the number fits T, then demands that as_int succeeds in just those
// cases and returns the same number. For 300 and uint8_t, fits is false, so as_int has to throw.
template <typename T>
void check_int(const Json& v) {
    T got{};
    bool ok = succeeds([&] { got = json::as_int<T>(v); });
    bool fits = false;
    // The unsigned case is asked first because is_number_integer holds for unsigned numbers too,
    // and those above the int64_t maximum would not survive the other branch.
    if (v.is_number_unsigned()) {
        fits = v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max());
        FUZZ_CHECK(!ok || static_cast<uint64_t>(got) == v.get<uint64_t>());
    } else if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        if constexpr (std::is_signed_v<T>) {
            fits = i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max();
        } else {
            // The sign is tested before the cast; otherwise -1 would turn into the largest
            // uint64_t and seem to fit.
            fits = i >= 0 && static_cast<uint64_t>(i) <= std::numeric_limits<T>::max();
        }
        FUZZ_CHECK(!ok || static_cast<int64_t>(got) == i);
    }
    // Floats, strings and other kinds leave fits false, so as_int must refuse them as well.
    FUZZ_CHECK(ok == fits);
}

void check_scalar_writers(const Json& v) {
    std::string direct;
    if (v.is_string()) {
        support::append_json_string(direct, v.get_ref<const std::string&>());
    } else if (v.is_number_unsigned()) {
        support::append_json_uint(direct, v.get<uint64_t>());
    } else if (v.is_number_integer()) {
        support::append_json_int(direct, v.get<int64_t>());
    } else if (v.is_number_float()) {
        support::append_json_double(direct, v.get<double>());
    } else {
        // Null, booleans, arrays and objects have no direct writer to compare here.
        return;
    }
    FUZZ_CHECK(direct == json::dump(v));
}

void check_accessors(const Json& v) {
    FUZZ_CHECK(!json::describe(v).empty());
    std::string s;
    FUZZ_CHECK(succeeds([&] { s = json::as_string(v); }) == v.is_string());
    FUZZ_CHECK(!v.is_string() || s == v.get<std::string>());
    FUZZ_CHECK(succeeds([&] { json::as_bool(v); }) == v.is_boolean());
    FUZZ_CHECK(succeeds([&] { json::as_f64(v); }) == v.is_number());
    check_int<int64_t>(v);
    check_int<int32_t>(v);
    check_int<uint8_t>(v);
    check_int<uint32_t>(v);
    check_int<uint64_t>(v);
    // An empty array stays true, so as_string_list must accept it and return an empty list.
    bool all_strings = v.is_array();
    if (v.is_array()) {
        for (const Json& el : v) {
            all_strings = all_strings && el.is_string();
        }
    }
    std::vector<std::string> list;
    FUZZ_CHECK(succeeds([&] { list = json::as_string_list(v); }) == all_strings);
    FUZZ_CHECK(!all_strings || list.size() == v.size());
    check_scalar_writers(v);

    if (!v.is_object()) {
        // Building a Record is itself the type check: it must throw for a value that is not an
        // object.
        FUZZ_CHECK(!succeeds([&] { json::Record(v, "struct Fuzzed"); }));
        return;
    }
    json::Record rec(v, "struct Fuzzed");
    FUZZ_CHECK(rec.find("\x01 absent") == nullptr);
    FUZZ_CHECK(!succeeds([&] { rec.required("\x01 absent"); }));
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& key = it.key();
        const Json* found = rec.find(key);
        // find and has treat a null member as if it were absent, whereas required below returns
        // it.
        FUZZ_CHECK((found == nullptr) == it->is_null());
        FUZZ_CHECK(rec.has(key) == !it->is_null());
        // Comparing addresses shows that required hands out the document's own member and not a
        // copy.
        FUZZ_CHECK(&rec.required(key) == &*it);
        // The optional accessors accept null as "no value" but must still refuse a value of the
        // wrong type.
        FUZZ_CHECK(succeeds([&] { rec.opt_string(key); }) == (it->is_null() || it->is_string()));
        FUZZ_CHECK(succeeds([&] { rec.opt_bool(key); }) == (it->is_null() || it->is_boolean()));
        FUZZ_CHECK(succeeds([&] { rec.opt_f64(key); }) == (it->is_null() || it->is_number()));
        // The outcome is ignored on purpose: these two calls only show that nothing other than
        // AppError comes out.
        succeeds([&] { rec.opt_int<int16_t>(key); });
        succeeds([&] { rec.opt_string_list(key); });
    }
}

// Compares the array reader with the document from the strict parser. A null doc means the parser
// refused the text, so the reader must refuse it too.
void check_string_array_reader(std::string_view text, const Json* doc) {
    std::vector<std::string_view> got;
    std::vector<std::string> storage;
    bool ok = support::read_json_string_array(text, got, storage);
    bool expected = doc != nullptr && doc->is_array();
    if (expected) {
        for (const Json& el : *doc) {
            expected = expected && el.is_string();
        }
    }
    FUZZ_CHECK(ok == expected);
    if (!ok) {
        // A refusal must not leave the elements read before the error behind.
        FUZZ_CHECK(got.empty());
        return;
    }
    FUZZ_CHECK(got.size() == doc->size());
    for (size_t i = 0; i < got.size(); ++i) {
        FUZZ_CHECK(got[i] == (*doc)[i].get_ref<const std::string&>());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Json doc;
    if (!succeeds([&] { doc = json::parse_strict(text); })) {
        check_string_array_reader(text, nullptr);
        return 0;
    }
    check_string_array_reader(text, &doc);

    std::string printed = json::dump(doc);
    // This parse is not wrapped in succeeds, so a refusal of dump's own output escapes and ends
    // the run.
    Json again = json::parse_strict(printed);
    FUZZ_CHECK(again == doc);
    // Equal values could still print differently, so the printed text must also be stable.
    FUZZ_CHECK(json::dump(again) == printed);

    // Every value of the document, without recursion.
    std::vector<const Json*> todo{&doc};
    // The pending values sit in a heap vector, so deep nesting cannot exhaust the call stack. The
    // pointers stay valid because doc is not changed during the walk.
    while (!todo.empty()) {
        const Json* v = todo.back();
        todo.pop_back();
        check_accessors(*v);
        if (v->is_structured()) {
            for (const Json& child : *v) {
                todo.push_back(&child);
            }
        }
    }
    return 0;
}
