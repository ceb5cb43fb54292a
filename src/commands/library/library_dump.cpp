/*
 * Turns the JSON text of a library dump into track and playlist records. parse_library_dump pads
 * the text and hands it to a DumpReader used once, whose read() walks the document front to back.
 * Each record's keys are matched against a field table, and read_field stores each value as a
 * 64-bit cell; text goes to one shared pool that cells address by offset and length. Simdjson's
 * On-Demand API checks a value only when it is read, so skip_value visits even the values that are
 * not kept. Failures of the text itself are worded by json::parse_strict, wrong shapes by the
 * reader.
 */
#include "commands/library/library_dump.hpp"

#include <simdjson.h>

#include <bit>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "error.hpp"
#include "support/json.hpp"
#include "support/json_text.hpp"

namespace tracklume::commands {

// An entry's position is also its cell index and its bit in the 32-bit masks of read_record, so
// the table cannot grow past 32 fields, and moving an entry moves its cell. The last member says
// whether the key must be there.
const std::array<FieldSpec, kTrackFields> kRawTrackFields = {{
    {"id", FieldKind::Text, true},
    {"title", FieldKind::Text, false},
    {"artist", FieldKind::Text, false},
    {"album", FieldKind::Text, false},
    {"genre", FieldKind::Text, false},
    {"label", FieldKind::Text, false},
    {"remixer", FieldKind::Text, false},
    {"composer", FieldKind::Text, false},
    {"bpm", FieldKind::Real, false},
    {"key", FieldKind::Text, false},
    {"rating", FieldKind::IntOrZero, false},
    {"color", FieldKind::Text, false},
    {"color_id", FieldKind::Int, false},
    {"comment", FieldKind::Text, false},
    {"length_sec", FieldKind::Int, false},
    {"bitrate_kbps", FieldKind::Int, false},
    {"sample_rate", FieldKind::Int, false},
    {"bit_depth", FieldKind::Int, false},
    {"filesize_bytes", FieldKind::Int, false},
    {"file_type", FieldKind::Int, false},
    {"filename", FieldKind::Text, false},
    {"path", FieldKind::Text, false},
    {"play_count", FieldKind::IntOrZero, false},
    {"date_added", FieldKind::Text, false},
    {"date_created", FieldKind::Text, false},
    {"release_year", FieldKind::Int, false},
    {"my_tags", FieldKind::TextList, false},
    {"uuid", FieldKind::Text, false},
    {"hot_cues", FieldKind::Int, false},
    {"artwork_path", FieldKind::Text, false},
}};

// A required field refuses null as well as absence: a null `name` fails with "expected a string",
// while a null `parent_id` or `seq` just leaves its cell absent.
const std::array<FieldSpec, kPlaylistFields> kRawPlaylistFields = {{
    {"id", FieldKind::Text, true},
    {"name", FieldKind::Text, true},
    {"parent_id", FieldKind::Text, false},
    {"is_folder", FieldKind::Bool, true},
    {"is_smart", FieldKind::Bool, true},
    {"seq", FieldKind::Int, false},
    {"track_ids", FieldKind::TextList, true},
    {"created_at", FieldKind::Text, true},
    {"updated_at", FieldKind::Text, true},
}};

namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;

// Reads one document with simdjson's On-Demand API, visiting every value so that the
// whole text is validated, and keeping the core reader's rules and wording.
class DumpReader {
  public:
    // Keeps a reference only, so the string must outlive the reader, and its capacity must already
    // include simdjson's padding.
    explicit DumpReader(const std::string& bytes) : bytes_(bytes) {}

    LibraryDump read() {
        LibraryDump dump;
        // Sized from the input so that appending seldom has to grow the pool. Growth would do no
        // harm, since cells hold offsets and not pointers.
        dump.pool.reserve(bytes_.size());
        pool_ = &dump.pool;
        json::check_document_bytes(bytes_);

        od::document doc;
        // The capacity tells simdjson how far it may read past the end of the text; without the
        // spare bytes reserved in parse_library_dump it would refuse the document.
        check(parser_.iterate(std::string_view(bytes_), bytes_.capacity()).get(doc));
        od::json_type type;
        check(doc.type().get(type));
        if (type != od::json_type::object) {
            // Not an object: the core's reader words both the syntax error and the mismatch.
            json::Json whole = json::parse_strict(bytes_);
            json::type_mismatch(whole, "struct LibraryDump");
        }
        od::object obj;
        check(doc.get_object().get(obj));
        bool seen_tracks = false, seen_playlists = false, seen_stats = false;
        std::unordered_set<std::string> unknown;
        for (auto item : obj) {
            od::field field;
            check(std::move(item).get(field));
            std::string_view key = key_of(field);
            od::value value = field.value();
            if (key == "tracks") {
                once(seen_tracks, key);
                read_records(value, kRawTrackFields, dump.tracks, "struct RawTrack");
            } else if (key == "playlists") {
                once(seen_playlists, key);
                read_records(value, kRawPlaylistFields, dump.playlists, "struct RawPlaylist");
            } else if (key == "stats") {
                once(seen_stats, key);
                // The document's object is level 1, so a container directly under one of its keys
                // is level 2.
                skip_value(value, 2);
            } else {
                // Unknown keys are accepted but remembered, so that a repeated one is refused just
                // like a repeated known one.
                if (!unknown.emplace(key).second) {
                    duplicate(key);
                }
                skip_value(value, 2);
            }
        }
        // Nothing may follow the object but white space (no second document, no log line).
        if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
            // Once every token is consumed the location is reported as OUT_OF_BOUNDS. Any other
            // result means something is left, such as the second value in `{...} []`.
            fail(simdjson::TRAILING_CONTENT);
        }
        if (!seen_tracks) {
            missing("tracks");
        }
        if (!seen_playlists) {
            missing("playlists");
        }
        if (!seen_stats) {
            missing("stats");
        }
        return dump;
    }

  private:
    // A failure of the text itself (syntax, UTF-8, trailing content): the core's reader
    // gives the description; simdjson's own text stands in should the two ever disagree.
    [[noreturn]] void fail(error_code err) {
        json::parse_strict(bytes_);
        throw AppError::json(std::string("invalid JSON: ") + simdjson::error_message(err));
    }
    void check(error_code err) {
        if (err != simdjson::SUCCESS) {
            fail(err);
        }
    }

    // A number as a double. simdjson refuses some tokens that are valid JSON and read
    // as finite doubles (a zero with an exponent of hundreds of digits); those are read
    // from the token the way the strict reader reads them, so both readers agree.
    double number_of(od::value& v) {
        double d;
        error_code err = v.get_double().get(d);
        if (err == simdjson::SUCCESS) {
            return d;
        }
        // Such a token is read by the strict reader; one it refuses fails the document
        // with the strict reader's description.
        json::Json number;
        try {
            number = json::parse_strict(std::string(v.raw_json_token()));
        } catch (const AppError&) {
            // The error for the lone token is dropped and the whole document is parsed again, so
            // the description refers to the document and not to a fragment.
            fail(err);
        }
        if (!number.is_number()) {
            fail(err);
        }
        return number.get<double>();
    }
    // An array element as a value, its error failing the read. The result's get() takes an
    // rvalue only, so the move of this trivially copyable object is needed.
    od::value element(simdjson::simdjson_result<od::value> item) {
        od::value el;
        check(std::move(item).get(el));  // NOLINT(performance-move-const-arg)
        return el;
    }

    [[noreturn]] static void duplicate(std::string_view key) {
        throw AppError::json("duplicate field `" + std::string(key) + "`");
    }
    [[noreturn]] static void missing(std::string_view key) {
        throw AppError::json("missing field `" + std::string(key) + "`");
    }
    static void once(bool& seen, std::string_view key) {
        if (seen) {
            duplicate(key);
        }
        seen = true;
    }

    std::string_view key_of(od::field& field) {
        const char* raw = field.key().raw();
        const char* p = raw;
        while (*p != '"' && *p != '\\') {
            ++p;
        }
        if (*p == '"') {
            return std::string_view(raw, static_cast<size_t>(p - raw));
        }
        std::string_view key;
        check(field.unescaped_key().get(key));
        return key;
    }

    // Simdjson judges the type from the first character only, so the answer is a guess at what
    // follows until the value itself has been read. `nul` is reported as null here and is caught
    // by the later is_null() check.
    od::json_type type_of(od::value& v) {
        od::json_type t;
        check(v.type().get(t));
        return t;
    }

    // "string \"x\"", "integer `5`", "floating point `5.0`", … as the core's reader says.
    std::string describe(od::value& v) {
        switch (type_of(v)) {
            case od::json_type::object:
                return "map";
            case od::json_type::array:
                return "sequence";
            case od::json_type::null:
                return "null";
            case od::json_type::boolean: {
                bool b;
                check(v.get_bool().get(b));
                return json::describe(json::Json(b));
            }
            case od::json_type::string: {
                std::string_view s;
                check(v.get_string().get(s));
                return json::describe(json::Json(std::string(s)));
            }
            case od::json_type::number: {
                // Signed is tried first, then unsigned, so 9223372036854775808, one above the
                // signed range, is still described from its exact value. An integer too large for
                // both is described as a real.
                if (is_integer_token(v)) {
                    int64_t i;
                    if (v.get_int64().get(i) == simdjson::SUCCESS) {
                        return json::describe(json::Json(i));
                    }
                    uint64_t u;
                    if (v.get_uint64().get(u) == simdjson::SUCCESS) {
                        return json::describe(json::Json(u));
                    }
                }
                return json::describe(json::Json(number_of(v)));
            }
        }
        return "value";
    }
    [[noreturn]] void mismatch(od::value& v, std::string_view expected) {
        throw AppError::json("invalid type: " + describe(v) + ", expected " +
                             std::string(expected));
    }

    // The raw token runs on to the start of the next one, so white space after a number belongs to
    // it. Without the trim, `5 ` would fail the digit check in read_int.
    std::string_view token(od::value& v) {
        std::string_view tok = v.raw_json_token();
        while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\n' || tok.back() == '\r' ||
                                tok.back() == '\t')) {
            tok.remove_suffix(1);
        }
        return tok;
    }
    // Goes by spelling, not by value: 5.0 and 5e0 are whole numbers but not integer tokens, so
    // read_int refuses both.
    bool is_integer_token(od::value& v) {
        return token(v).find_first_of(".eE") == std::string_view::npos;
    }

    // The view points into the parser's own buffer and not into the pool, so appending to the pool
    // cannot invalidate it. Callers copy what they keep.
    std::string_view read_string(od::value& v) {
        if (type_of(v) != od::json_type::string) {
            mismatch(v, "a string");
        }
        std::string_view s;
        check(v.get_string().get(s));
        return s;
    }
    bool read_bool(od::value& v) {
        if (type_of(v) != od::json_type::boolean) {
            mismatch(v, "a boolean");
        }
        bool b;
        check(v.get_bool().get(b));
        return b;
    }
    double read_real(od::value& v) {
        if (type_of(v) != od::json_type::number) {
            mismatch(v, "f64");
        }
        return number_of(v);
    }
    // A number without fraction or exponent that fits a signed 64-bit integer.
    int64_t read_int(od::value& v) {
        if (type_of(v) != od::json_type::number || !is_integer_token(v)) {
            mismatch(v, "i64");
        }
        int64_t i;
        error_code err = v.get_int64().get(i);
        if (err == simdjson::SUCCESS) {
            return i;
        }
        // Tells a number out of range from a malformed one. 9223372036854775808 is all digits, so
        // it is reported as an invalid value; `12x` also starts like a number but is not all
        // digits, so it goes to fail() as a syntax error.
        std::string_view tok = token(v);
        size_t first = !tok.empty() && tok[0] == '-' ? 1 : 0;
        bool digits = tok.size() > first;
        for (size_t k = first; k < tok.size(); ++k) {
            digits = digits && tok[k] >= '0' && tok[k] <= '9';
        }
        if (digits) {
            throw AppError::json("invalid value: integer `" + std::string(tok) + "`, expected i64");
        }
        fail(err);
    }

    uint64_t put_text(std::string_view s) {
        size_t off = pool_->size();
        pool_->append(s);
        return pool_ref(off, s.size());
    }
    // Packs a place in the pool into one cell, the offset in the upper 32 bits and the length in
    // the lower: offset 3 and length 5 give 12884901893. Both parts and their sum must fit 32
    // bits, or one would spill into the other, so a larger pool ends the read.
    uint64_t pool_ref(size_t off, size_t len) {
        if (off > 0xFFFFFFFFU || len >= 0xFFFFFFFFU || off + len > 0xFFFFFFFFU) {
            throw AppError::json("the document is too large");
        }
        return (static_cast<uint64_t>(off) << 32) | len;
    }
    // Stores the list as one compact JSON text: `[ "a" , "b" ]` goes into the pool as `["a","b"]`,
    // and an empty list as `[]`. An element that is not a string, null included, fails the read.
    uint64_t put_text_list(od::value& v) {
        if (type_of(v) != od::json_type::array) {
            mismatch(v, "a sequence");
        }
        od::array arr;
        check(v.get_array().get(arr));
        // The start is noted before the bracket, and the cell covers everything appended since, so
        // nothing else may write to the pool until the list is closed.
        size_t start = pool_->size();
        *pool_ += '[';
        bool first = true;
        for (auto item : arr) {
            od::value el = element(item);
            std::string_view s = read_string(el);
            if (!first) {
                *pool_ += ',';
            }
            first = false;
            support::append_json_string(*pool_, s);
        }
        *pool_ += ']';
        return pool_ref(start, pool_->size() - start);
    }

    // Returns the index of `key` in the table, or N when the table does not have it. `hint` is
    // tried first; a key out of order costs one scan from the start.
    template <size_t N>
    static size_t find_field(const std::array<FieldSpec, N>& spec, std::string_view key,
                             size_t hint) {
        // Readers print their keys in a steady order, so the field after the last one
        // found is nearly always the next.
        if (hint < N && spec[hint].key == key) {
            return hint;
        }
        for (size_t i = 0; i < N; ++i) {
            if (spec[i].key == key) {
                return i;
            }
        }
        return N;
    }

    template <size_t N>
    void read_records(od::value& v, const std::array<FieldSpec, N>& spec,
                      std::deque<DumpRecord<N>>& out, std::string_view what) {
        if (type_of(v) != od::json_type::array) {
            mismatch(v, "a sequence");
        }
        od::array arr;
        check(v.get_array().get(arr));
        for (auto item : arr) {
            od::value el = element(item);
            // The record is created in place and filled there. If reading it throws, the
            // half-filled record goes away with the whole dump, so no caller gets to see it.
            read_record(el, spec, out.emplace_back(), what);
        }
    }

    template <size_t N>
    void read_record(od::value& v, const std::array<FieldSpec, N>& spec, DumpRecord<N>& rec,
                     std::string_view what) {
        if (type_of(v) != od::json_type::object) {
            mismatch(v, what);
        }
        od::object obj;
        check(v.get_object().get(obj));
        // Marks the keys met, while rec.present marks the cells that hold a value. They differ for
        // null: a `rating` of null is seen but not present, so a second `rating` is still a
        // duplicate and the default below still applies.
        uint32_t seen = 0;
        std::vector<std::string> unknown;
        size_t hint = 0;
        for (auto item : obj) {
            od::field field;
            check(std::move(item).get(field));
            std::string_view key = key_of(field);
            od::value value = field.value();
            size_t idx = find_field(spec, key, hint);
            if (idx == N) {
                for (const auto& k : unknown) {
                    if (k == key) {
                        duplicate(key);
                    }
                }
                unknown.emplace_back(key);
                skip_value(value, 4);  // inside the document, its list and the record
                continue;
            }
            // Points at the entry after this one; after the last entry it equals N, which
            // find_field checks before using it. An unknown key leaves the hint as it was.
            hint = idx + 1;
            const uint32_t bit = 1U << idx;
            if (seen & bit) {
                duplicate(key);
            }
            seen |= bit;
            read_field(value, spec[idx], rec, idx);
        }
        // Runs after the whole object is read, since keys may come in any order. When several
        // required fields are missing, the first in table order is the one named.
        for (size_t i = 0; i < N; ++i) {
            const uint32_t bit = 1U << i;
            if (seen & bit) {
                continue;
            }
            if (spec[i].required) {
                missing(spec[i].key);
            }
        }
        // Gives defaults to fields that were absent or null: 0 for an IntOrZero and an empty list
        // for a TextList. Other kinds stay without a present bit, which is how a reader of the
        // record tells a missing value from a zero or an empty text.
        for (size_t i = 0; i < N; ++i) {
            if (rec.has(i)) {
                continue;
            }
            if (spec[i].kind == FieldKind::IntOrZero) {
                rec.cells[i] = 0;
                rec.present |= 1U << i;
            } else if (spec[i].kind == FieldKind::TextList) {
                rec.cells[i] = put_text("[]");
                rec.present |= 1U << i;
            }
        }
    }

    template <size_t N>
    void read_field(od::value& v, const FieldSpec& spec, DumpRecord<N>& rec, size_t idx) {
        // Only an optional field may be null. For a required one the null goes on to the switch,
        // where the reader for its kind reports the type mismatch.
        if (!spec.required && type_of(v) == od::json_type::null) {
            bool is_null;
            check(v.is_null().get(is_null));
            if (!is_null) {
                check(simdjson::N_ATOM_ERROR);
            }
            return;  // absent
        }
        uint64_t cell = 0;
        switch (spec.kind) {
            case FieldKind::Text:
                cell = put_text(read_string(v));
                break;
            case FieldKind::Real:
                // Stores the bits of the double, so 127.5 survives whole, where a numeric cast
                // would leave 127. Whoever reads the cell must turn the bits back the same way.
                cell = std::bit_cast<uint64_t>(read_real(v));
                break;
            case FieldKind::Int:
            case FieldKind::IntOrZero:
                // A negative number is stored in two's complement, with -1 as all ones; casting
                // the cell back to int64_t restores it.
                cell = static_cast<uint64_t>(read_int(v));
                break;
            case FieldKind::Bool:
                cell = read_bool(v) ? 1 : 0;
                break;
            case FieldKind::TextList:
                cell = put_text_list(v);
                break;
        }
        rec.cells[idx] = cell;
        // The bit is set only after the value has been read and stored, so a present cell always
        // holds a complete value.
        rec.present |= 1U << idx;
    }

    // Validates a value the records do not name (repeated keys refused at every depth);
    // `level` is the nesting level the value has when it is a container (the document's
    // own object is level 1), refused beyond the readers' limit.
    void skip_value(od::value& v, size_t level) {
        od::json_type type = type_of(v);
        // The depth is checked before going down, which bounds the recursion. Only containers
        // count, so a plain number or string inside the deepest allowed container is still
        // accepted.
        if ((type == od::json_type::object || type == od::json_type::array) &&
            level > json::kMaxDepth) {
            json::too_deep();
        }
        switch (type) {
            case od::json_type::object: {
                od::object obj;
                check(v.get_object().get(obj));
                std::unordered_set<std::string> keys;
                for (auto item : obj) {
                    od::field field;
                    check(std::move(item).get(field));
                    std::string_view key = key_of(field);
                    if (!keys.emplace(key).second) {
                        duplicate(key);
                    }
                    od::value child = field.value();
                    skip_value(child, level + 1);
                }
                return;
            }
            case od::json_type::array: {
                od::array arr;
                check(v.get_array().get(arr));
                for (auto item : arr) {
                    od::value el = element(item);
                    skip_value(el, level + 1);
                }
                return;
            }
            case od::json_type::string: {
                std::string_view s;
                // The text is thrown away, but decoding it is what finds a bad escape such as
                // `\q`, which On-Demand would not notice in a string nobody reads.
                check(v.get_string().get(s));
                return;
            }
            case od::json_type::number: {
                number_of(v);
                return;
            }
            case od::json_type::boolean: {
                bool b;
                check(v.get_bool().get(b));
                return;
            }
            case od::json_type::null: {
                bool is_null;
                check(v.is_null().get(is_null));
                if (!is_null) {
                    check(simdjson::N_ATOM_ERROR);
                }
                return;
            }
        }
    }

    const std::string& bytes_;
    // Owns the buffer that unescaped strings are decoded into, so views from read_string and
    // key_of must not outlive the reader.
    od::parser parser_;
    // Points into the dump that read() is building; read() sets it before the first value is
    // stored.
    std::string* pool_ = nullptr;
};

}  // namespace

// Takes the text by value so that it can add room for the padding; reserve changes the capacity
// but not the text. The records keep their text in the dump's own pool, so the input can go when
// this returns.
LibraryDump parse_library_dump(std::string bytes) {
    bytes.reserve(bytes.size() + simdjson::SIMDJSON_PADDING);
    return DumpReader(bytes).read();
}

}  // namespace tracklume::commands
