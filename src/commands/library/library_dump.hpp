#pragma once

// The document that rekordbox_reader.py prints: every track and every playlist or folder
// of the rekordbox library. It is read strictly (a repeated key, a wrong type, an integer
// written with a fraction or exponent, trailing text: AppError::Json) by a streaming
// reader, and kept compactly: the records hold numbers and references into one text pool.

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace tracklume::commands {

// A field of a reader record, in the order of its statement's parameters.
enum class FieldKind : uint8_t {
    Text,       // text, or NULL when absent
    Real,       // any number, or NULL
    Int,        // integer, or NULL
    IntOrZero,  // integer, 0 when absent
    Bool,       // true/false, stored as 1/0
    TextList,   // array of texts, stored as compact JSON ("[]" when absent)
};

struct FieldSpec {
    std::string_view key;
    FieldKind kind;
    bool required;
};

// One record: a value per field; a field without its bit in `present` binds NULL.
// Texts are (offset << 32 | length) into the dump's pool; numbers hold their bits.
template <size_t N>
struct DumpRecord {
    uint32_t present = 0;
    std::array<uint64_t, N> cells{};

    bool has(size_t i) const { return (present >> i) & 1U; }
};

inline constexpr size_t kTrackFields = 30;
inline constexpr size_t kPlaylistFields = 9;
using RawTrack = DumpRecord<kTrackFields>;
using RawPlaylist = DumpRecord<kPlaylistFields>;

// The columns of `tracks` and `playlists` that the import fills, in parameter order.
extern const std::array<FieldSpec, kTrackFields> kRawTrackFields;
extern const std::array<FieldSpec, kPlaylistFields> kRawPlaylistFields;

struct LibraryDump {
    std::string pool;
    std::deque<RawTrack> tracks;
    std::deque<RawPlaylist> playlists;

    std::string_view text(uint64_t cell) const {
        return std::string_view(pool).substr(cell >> 32, cell & 0xFFFFFFFFU);
    }
    // The identifier (field 0) of a record.
    template <size_t N>
    std::string_view id(const DumpRecord<N>& r) const {
        return text(r.cells[0]);
    }
};

// Reads the reader's whole standard output as one LibraryDump; `bytes` is consumed.
LibraryDump parse_library_dump(std::string bytes);

}  // namespace tracklume::commands
