/*
 * Parses JSON more strictly than the library does by itself, writes it as compact text, and reads
 * typed values with errors that say what was found and what was expected. parse_strict checks the
 * raw bytes, then the library's parser drives StrictDomBuilder, which builds the tree and returns
 * false to stop at the first error. On a finished tree, Record looks up the members of one object
 * and its opt_ methods pass them to the as_ functions, which throw when the kind or range is
 * wrong.
 */
#include "support/json.hpp"

#include <cstdio>
#include <string>

namespace tracklume::json {

namespace {

std::string depth_message();

// Builds the document like nlohmann's own DOM parser, but refuses a key that its object
// already holds.
class StrictDomBuilder {
  public:
    explicit StrictDomBuilder(Json& root) : root_(root) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
    bool string(std::string& v) { return put(Json(std::move(v))); }
    // The parser's interface asks for this handler, but JSON text has no binary values to report.
    bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) {
        if (!deeper()) {
            return false;
        }
        // The container is put in its place first and filled there, so the stack holds pointers
        // into the tree and nothing is moved at the end.
        Json* obj = put_container(Json::object());
        stack_.push_back(obj);
        return true;
    }
    bool key(std::string& k) {
        Json& obj = *stack_.back();
        // Must come before obj[k], which would find the first value and let the second replace it.
        // {"a":1,"a":2} stops at the second key.
        if (obj.contains(k)) {
            error_ = "duplicate field `" + k + "`";
            return false;
        }
        // Creates the member as null and remembers its slot; the value that follows a key is
        // written there by put_container.
        pending_ = &obj[k];
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (!deeper()) {
            return false;
        }
        Json* arr = put_container(Json::array());
        stack_.push_back(arr);
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    // Called for errors the parser finds itself. When key() or deeper() returns false, parsing
    // ends without this call, so their message stays in error_.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (auto close = what.find("] ");
            !what.empty() && what[0] == '[' && close != std::string::npos) {
            what.erase(0, close + 2);
        }
        error_ = what;
        return false;
    }

    const std::string& error() const { return error_; }

  private:
    bool deeper() {
        // Counts the containers already open, so exactly kMaxDepth levels are accepted. With a
        // limit of 2, [[1]] would pass and a third bracket would be refused.
        if (stack_.size() >= kMaxDepth) {
            error_ = depth_message();
            return false;
        }
        return true;
    }
    bool put(Json&& v) {
        put_container(std::move(v));
        return true;
    }
    // Stores a value where the parser stands and returns its address there: the root when nothing
    // is open, the end of an open array, or the slot key() left in an open object.
    Json* put_container(Json&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        *pending_ = std::move(v);
        return pending_;
    }

    Json& root_;
    // The open containers, outermost first. The pointers stay valid although arrays reallocate as
    // they grow: a container gets new elements only while it is on top, when none of its children
    // is on the stack.
    std::vector<Json*> stack_;
    Json* pending_ = nullptr;
    std::string error_;
};

std::string depth_message() {
    return "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
}

// 17 significant digits tell any two doubles apart. 1.0 prints as `1` and gets `.0`, so it does
// not read as an integer; `1e+300`, `inf` and `nan` contain one of the searched characters and
// stay as they are.
std::string format_float(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    std::string s = buf;
    if (s.find_first_of(".eEn") == std::string::npos) {
        s += ".0";
    }
    return s;
}

}  // namespace

// Both checks must run before the library sees the text: its parser skips a byte-order mark
// silently and takes a NUL as the end of input, so anything after it would go unread. The reported
// position counts from 0.
void check_document_bytes(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        throw AppError::json("a byte-order mark is not allowed before the document");
    }
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        throw AppError::json("a NUL byte is not allowed in a document (at byte " +
                             std::to_string(nul) + ")");
    }
}

void too_deep() {
    throw AppError::json(depth_message());
}

Json parse_strict(std::string_view text) {
    check_document_bytes(text);
    Json root;
    StrictDomBuilder builder(root);
    bool ok =
        Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                        /*strict=*/true);
    if (!ok) {
        throw AppError::json(builder.error().empty() ? "invalid JSON" : builder.error());
    }
    return root;
}

// No indent means no line breaks, and those inside strings are escaped, so the result fits on one
// line. Invalid UTF-8 becomes the replacement character; the library's default handler would
// throw, even while an error message is being built.
std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string dump(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Scalars are shown with their value, but objects and arrays only by kind, which keeps a large
// argument out of the error text.
std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::string:
            return "string " + dump(value);
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(value.get<int64_t>()) + "`";
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
        case Json::value_t::number_float:
            return "floating point `" + format_float(value.get<double>()) + "`";
        case Json::value_t::object:
            return "map";
        case Json::value_t::array:
            return "sequence";
        default:
            return "value";
    }
}

// Throws on every path, and callers rely on that: as_u64 ends with this call and has no return
// after it. For 5 where a string is due, the text is "invalid type: integer `5`, expected a
// string".
void type_mismatch(const Json& value, std::string_view expected) {
    throw AppError::json("invalid type: " + describe(value) + ", expected " +
                         std::string(expected));
}

std::string as_string(const Json& value) {
    if (!value.is_string()) {
        type_mismatch(value, "a string");
    }
    return value.get<std::string>();
}

bool as_bool(const Json& value) {
    if (!value.is_boolean()) {
        type_mismatch(value, "a boolean");
    }
    return value.get<bool>();
}

// Integers are accepted and converted. Above 2^53 they may be rounded: 9007199254740993 becomes
// 9007199254740992.
double as_f64(const Json& value) {
    if (!value.is_number()) {
        type_mismatch(value, "f64");
    }
    return value.get<double>();
}

int64_t as_i64_in(const Json& value, int64_t lo, int64_t hi, std::string_view expected) {
    // The parser stores integers without a minus sign as unsigned. This case must come first,
    // because is_number_integer is true for them too and reading one above 2^63-1 as int64_t would
    // change its value.
    if (value.is_number_unsigned()) {
        uint64_t u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(hi)) {
            throw AppError::json("invalid value: integer `" + std::to_string(u) + "`, expected " +
                                 std::string(expected));
        }
        return static_cast<int64_t>(u);
    }
    if (!value.is_number_integer()) {
        type_mismatch(value, expected);
    }
    int64_t v = value.get<int64_t>();
    if (v < lo || v > hi) {
        throw AppError::json("invalid value: integer `" + std::to_string(v) + "`, expected " +
                             std::string(expected));
    }
    return v;
}

uint64_t as_u64(const Json& value) {
    if (value.is_number_unsigned()) {
        return value.get<uint64_t>();
    }
    // Reached by negative numbers from the parser and by signed values set in code. -1 is reported
    // as an invalid value rather than a wrong type.
    if (value.is_number_integer()) {
        int64_t v = value.get<int64_t>();
        if (v >= 0) {
            return static_cast<uint64_t>(v);
        }
        throw AppError::json("invalid value: integer `" + std::to_string(v) + "`, expected u64");
    }
    type_mismatch(value, "u64");
}

std::vector<std::string> as_string_list(const Json& value) {
    if (!value.is_array()) {
        type_mismatch(value, "a sequence");
    }
    std::vector<std::string> out;
    out.reserve(value.size());
    // One item that is not a string, null included, throws and discards the whole list.
    for (const auto& item : value) {
        out.push_back(as_string(item));
    }
    return out;
}

// Keeps a pointer and copies nothing, so the value must outlive the Record.
Record::Record(const Json& value, std::string_view what) : value_(&value) {
    if (!value.is_object()) {
        type_mismatch(value, what);
    }
}

// Treats a null member as absent, and has() and the opt_ methods follow it. For {"a":null},
// find("a") gives nullptr, while required("a") returns the null itself.
const Json* Record::find(std::string_view key) const {
    auto it = value_->find(key);
    if (it == value_->end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

bool Record::has(std::string_view key) const {
    return find(key) != nullptr;
}

const Json& Record::required(std::string_view key) const {
    auto it = value_->find(key);
    if (it == value_->end()) {
        throw AppError::json("missing field `" + std::string(key) + "`");
    }
    return *it;
}

// Only an absent or null member gives nullopt; one of the wrong type throws. The other opt_
// methods follow the same rule.
std::optional<std::string> Record::opt_string(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) {
        return std::nullopt;
    }
    return as_string(*v);
}

std::optional<bool> Record::opt_bool(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) {
        return std::nullopt;
    }
    return as_bool(*v);
}

std::optional<double> Record::opt_f64(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) {
        return std::nullopt;
    }
    return as_f64(*v);
}

std::optional<std::vector<std::string>> Record::opt_string_list(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) {
        return std::nullopt;
    }
    return as_string_list(*v);
}

}  // namespace tracklume::json
