#pragma once

// The output lines of duplicate_finder.py and how a scan stores its final line; shared by
// the command, its benchmark and its fuzz target.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "support/json.hpp"

namespace tracklume::commands {

struct PyMember {
    std::string track_id;
    double similarity;
    bool is_keeper;
    std::string reason;
};

struct PyCluster {
    std::string cluster_id;
    double confidence;
    std::string method;
    std::string keep_track_id;
    std::vector<PyMember> members;
};

struct PyFinal {
    std::vector<PyCluster> clusters;
    json::Json stats;
};

// Reads a final line; every key of a cluster and of its members is required and null is
// refused for each. AppError::Json when the line does not fit.
PyFinal read_final(const json::Json& line);

// A progress line: the values of its "dup-progress" event ("" and 0 for what is missing or
// of another type).
struct DupProgress {
    std::string stage;
    int64_t done = 0;
    int64_t total = 0;
};

// One output line of duplicate_finder.py: a progress line, a final line (its clusters when
// it fits, none when it does not), or a line to skip. Never throws.
struct FinderLine {
    enum class Kind { Skip, Progress, Final };
    Kind kind = Kind::Skip;
    DupProgress progress;
    std::optional<PyFinal> final;
};
FinderLine read_finder_line(std::string_view line);

// Replaces both duplicate tables with the clusters in one transaction; on failure the
// tables keep what they held. Caller holds the lock.
void store_clusters(const db::Connection& conn, const std::vector<PyCluster>& clusters);

}  // namespace tracklume::commands
