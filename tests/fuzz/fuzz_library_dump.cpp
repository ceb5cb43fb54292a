// The LibraryDump reader (simdjson On-Demand) against the strict reader as an oracle: the
// oracle reads the same document through parse_strict and the typed accessors. Both must
// accept or both refuse; when both accept, every record holds the same values.

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "commands/library/library_dump.hpp"
#include "support/json.hpp"
#include "support/json_text.hpp"

namespace {

using tracklume::AppError;
using tracklume::commands::DumpRecord;
using tracklume::commands::FieldKind;
using tracklume::commands::FieldSpec;
using tracklume::commands::LibraryDump;
using tracklume::json::Json;
namespace json = tracklume::json;
namespace commands = tracklume::commands;

// Appends the text to the dump's pool and returns a handle to it: the offset in the upper 32 bits,
// the length in the lower 32. With 5 bytes already in the pool, "abc" gives 5 << 32 | 3. Offset
// and length must each stay below 2^32, or the two halves run into each other.
uint64_t put_text(LibraryDump& d, std::string_view s) {
    uint64_t off = d.pool.size();
    d.pool.append(s);
    return off << 32 | s.size();
}

// Fills one table by walking spec in order, so cell i and bit i of `present` belong to spec[i]. A
// refusal leaves by exception from wherever it is found, and oracle() then gives up the whole
// dump.
template <size_t N>
void oracle_records(const Json& list, const std::array<FieldSpec, N>& spec,
                    std::deque<DumpRecord<N>>& out, std::string_view what, LibraryDump& d) {
    if (!list.is_array()) {
        json::type_mismatch(list, "a sequence");
    }
    for (const Json& item : list) {
        if (!item.is_object()) {
            json::type_mismatch(item, what);
        }
        json::Record rec(item, what);
        DumpRecord<N>& r = out.emplace_back();
        for (size_t i = 0; i < N; ++i) {
            const Json* v = rec.find(spec[i].key);
            if (v == nullptr) {
                if (spec[i].required) {
                    // "missing field" when absent, a type mismatch when null
                    json::type_mismatch(rec.required(spec[i].key), "a value");
                }
                // Without a value, an IntOrZero field still counts as present, with the cell a new
                // record starts with, and a text list becomes "[]". The other kinds leave their
                // bit clear, so compare() skips the cell.
                if (spec[i].kind == FieldKind::IntOrZero) {
                    r.present |= 1U << i;
                } else if (spec[i].kind == FieldKind::TextList) {
                    r.cells[i] = put_text(d, "[]");
                    r.present |= 1U << i;
                }
                continue;
            }
            switch (spec[i].kind) {
                case FieldKind::Text:
                    r.cells[i] = put_text(d, json::as_string(*v));
                    break;
                case FieldKind::Real:
                    // Kept as the bit pattern, so compare() tests reals exactly: 0.0 and -0.0
                    // differ.
                    r.cells[i] = std::bit_cast<uint64_t>(json::as_f64(*v));
                    break;
                case FieldKind::Int:
                case FieldKind::IntOrZero:
                    r.cells[i] = static_cast<uint64_t>(json::as_int<int64_t>(*v));
                    break;
                case FieldKind::Bool:
                    r.cells[i] = json::as_bool(*v) ? 1 : 0;
                    break;
                case FieldKind::TextList: {
                    // Rebuilds the list as compact JSON text. Before the first element the text is
                    // the bracket alone, so a size of 1 means no comma yet. An empty list ends as
                    // "[]", the same as an absent one.
                    std::string text = "[";
                    for (const std::string& s : json::as_string_list(*v)) {
                        if (text.size() > 1) {
                            text += ',';
                        }
                        tracklume::support::append_json_string(text, s);
                    }
                    r.cells[i] = put_text(d, text + "]");
                    break;
                }
            }
            // Set only once the conversion has succeeded. The 32-bit 1U limits N to 32 fields.
            r.present |= 1U << i;
        }
    }
}

LibraryDump oracle(std::string_view text) {
    Json doc = json::parse_strict(text);
    if (!doc.is_object()) {
        json::type_mismatch(doc, "struct LibraryDump");
    }
    json::Record top(doc, "struct LibraryDump");
    LibraryDump d;
    oracle_records(top.required("tracks"), commands::kRawTrackFields, d.tracks, "struct RawTrack",
                   d);
    oracle_records(top.required("playlists"), commands::kRawPlaylistFields, d.playlists,
                   "struct RawPlaylist", d);
    top.required("stats");  // any value, null included
    return d;
}

// Row counts come first because rb is indexed by ra's positions, and the masks come before the
// cells because only ra's bits decide which cells are read. Text is looked up in each dump's own
// pool: the readers may store strings at different offsets, so equal text can have unequal
// handles.
template <size_t N>
void compare(const LibraryDump& a, const std::deque<DumpRecord<N>>& ra, const LibraryDump& b,
             const std::deque<DumpRecord<N>>& rb, const std::array<FieldSpec, N>& spec) {
    FUZZ_CHECK(ra.size() == rb.size());
    for (size_t r = 0; r < ra.size(); ++r) {
        FUZZ_CHECK(ra[r].present == rb[r].present);
        for (size_t i = 0; i < N; ++i) {
            if (!ra[r].has(i)) {
                continue;
            }
            if (spec[i].kind == FieldKind::Text || spec[i].kind == FieldKind::TextList) {
                FUZZ_CHECK(a.text(ra[r].cells[i]) == b.text(rb[r].cells[i]));
            } else {
                FUZZ_CHECK(ra[r].cells[i] == rb[r].cells[i]);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    LibraryDump expected;
    bool oracle_ok = true;
    try {
        expected = oracle(text);
    } catch (const AppError&) {
        oracle_ok = false;
    }
    LibraryDump got;
    bool ok = true;
    try {
        got = commands::parse_library_dump(text);
    } catch (const AppError&) {
        ok = false;
    }
    // Only the verdicts are compared, not the error texts. Once they agree, `ok` alone shows that
    // both dumps were filled.
    FUZZ_CHECK(ok == oracle_ok);
    if (ok) {
        compare(got, got.tracks, expected, expected.tracks, commands::kRawTrackFields);
        compare(got, got.playlists, expected, expected.playlists, commands::kRawPlaylistFields);
    }
    return 0;
}
