#include "shell/headless/request_line.hpp"

#include <optional>
#include <vector>

#include "support/json.hpp"
#include "support/text.hpp"

namespace tracklume::headless {

namespace {

// Reads the id of a line that the strict reader refused for a repeated key, so that the
// refusal can still name the call. The id counts as readable only when the line is
// otherwise one well-formed object no deeper than the strict limit, with exactly one "id"
// at its top whose own value repeats no key.
// Its implicit destructor ends nlohmann::json members, which clang-tidy cannot see as not
// throwing.
class IdReader {  // NOLINT(bugprone-exception-escape)
  public:
    std::optional<std::string> read(const std::string& line) {
        bool ok = json::Json::sax_parse(line.begin(), line.end(), this,
                                        nlohmann::json::input_format_t::json, /*strict=*/true);
        if (!ok || ids_ != 1) {
            return std::nullopt;
        }
        return json::dump(id_);
    }

    // The SAX events of nlohmann's parser.
    bool null() { return value(json::Json(nullptr)); }
    bool boolean(bool v) { return value(json::Json(v)); }
    bool number_integer(json::Json::number_integer_t v) { return value(json::Json(v)); }
    bool number_unsigned(json::Json::number_unsigned_t v) { return value(json::Json(v)); }
    bool number_float(json::Json::number_float_t v, const std::string&) {
        return value(json::Json(v));
    }
    bool string(std::string& v) { return value(json::Json(std::move(v))); }
    bool binary(json::Json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(json::Json::object()); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return depth_ > 0 && open(json::Json::array()); }
    bool end_array() { return close(); }
    bool key(std::string& k) {
        if (building_.empty()) {
            if (depth_ == 1 && k == "id") {
                capturing_ = true;
                return ++ids_ == 1;
            }
            return true;
        }
        json::Json& obj = *building_.back();
        if (obj.contains(k)) {
            return false;
        }
        pending_ = &obj[k];
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    // Where a value of the id goes: its root, the end of an array, or a member's slot.
    json::Json* place(json::Json&& v) {
        if (building_.empty()) {
            capturing_ = false;
            id_ = std::move(v);
            return &id_;
        }
        json::Json& top = *building_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        *pending_ = std::move(v);
        return pending_;
    }
    bool value(json::Json&& v) {
        if (depth_ == 0) {
            return false;  // a line that is not an object
        }
        if (capturing_ || !building_.empty()) {
            place(std::move(v));
        }
        return true;
    }
    bool open(json::Json&& container) {
        if (depth_ >= json::kMaxDepth) {
            return false;
        }
        ++depth_;
        if (capturing_ || !building_.empty()) {
            building_.push_back(place(std::move(container)));
        }
        return true;
    }
    bool close() {
        --depth_;
        if (!building_.empty()) {
            building_.pop_back();
        }
        return true;
    }

    size_t depth_ = 0;
    size_t ids_ = 0;
    bool capturing_ = false;  // the next value is the id's
    json::Json id_;
    std::vector<json::Json*> building_;
    json::Json* pending_ = nullptr;
};

}  // namespace

void read_request_line(const std::string& line, Request& out) {
    json::Json req;
    try {
        req = json::parse_strict(line);
    } catch (const AppError& e) {
        if (e.message().starts_with("duplicate field `")) {
            if (auto id = IdReader().read(line)) {
                out.id_text = std::move(*id);
            }
        }
        throw;
    }
    if (!req.is_object()) {
        throw AppError::json("a request line must be an object");
    }
    if (auto it = req.find("id"); it != req.end()) {
        out.id_text = json::dump(*it);
    }
    json::Record rec(req, "a request");
    out.cmd = rec.req_string("cmd");
    if (auto bytes = rec.opt_string("bytes")) {
        out.payload = lib::Payload::from_bytes(support::base64_decode(*bytes));
    } else if (const json::Json* args = rec.find("args")) {
        out.payload = lib::Payload::from_json(*args);
    }
}

}  // namespace tracklume::headless
