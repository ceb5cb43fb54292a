#pragma once

// The final line of duplicate_finder.py and how a scan stores it; shared by the command
// and its benchmark.

#include <string>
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

// Replaces both duplicate tables with the clusters in one transaction; on failure the
// tables keep what they held. Caller holds the lock.
void store_clusters(const db::Connection& conn, const std::vector<PyCluster>& clusters);

}  // namespace tracklume::commands
