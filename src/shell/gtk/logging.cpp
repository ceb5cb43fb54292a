/*
 * Turns GLib log records into UTC-stamped lines on standard output and, when it could be opened,
 * in a log file. install_logging opens the file first and then registers writer with GLib, so the
 * handle is settled before writer can use it. log_info and log_warning do not write themselves:
 * they hand a structured record to GLib, which calls writer. writer and flush_logging share the
 * file handle under one mutex.
 */
#include "shell/gtk/logging.hpp"

#include <glib.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/app_folders.hpp"

namespace tracklume::gtk {

namespace {

std::mutex g_mu;
FILE* g_file = nullptr;

// The level is a set of bits that can carry extra flags, so each test masks one bit instead of
// comparing for equality.
const char* level_name(GLogLevelFlags level) {
    if (level & G_LOG_LEVEL_ERROR) {
        return "ERROR";
    }
    if (level & G_LOG_LEVEL_CRITICAL) {
        return "CRITICAL";
    }
    if (level & G_LOG_LEVEL_WARNING) {
        return "WARN";
    }
    if (level & G_LOG_LEVEL_MESSAGE) {
        return "INFO";
    }
    if (level & G_LOG_LEVEL_INFO) {
        return "INFO";
    }
    return "DEBUG";
}

GLogWriterOutput writer(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
    if (level & G_LOG_LEVEL_DEBUG) {
        return G_LOG_WRITER_HANDLED;  // below Info
    }
    const char* domain = "";
    std::string message;
    for (gsize i = 0; i < n; ++i) {
        std::string_view key = fields[i].key;
        if (key == "GLIB_DOMAIN" && fields[i].value) {
            domain = static_cast<const char*>(fields[i].value);
        }
        if (key == "MESSAGE" && fields[i].value) {
            const char* v = static_cast<const char*>(fields[i].value);
            // A negative length is GLib's mark for a NUL-terminated value; otherwise the field has
            // exactly that many bytes.
            message = fields[i].length < 0 ? std::string(v)
                                           : std::string(v, static_cast<size_t>(fields[i].length));
        }
    }
    // Microseconds: 5250000 gives secs 5 and the millisecond part 5250 % 1000 = 250.
    gint64 now = g_get_real_time();
    time_t secs = static_cast<time_t>(now / 1000000);
    struct tm tm {};
    gmtime_r(&secs, &tm);
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>((now / 1000) % 1000));
    std::string line = std::string(stamp) + " " + level_name(level) + " [" +
                       (*domain ? domain : "glib") + "] " + message + "\n";
    // Held across both outputs, so that lines from different threads do not interleave.
    std::lock_guard lock(g_mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    if (g_file != nullptr) {
        std::fwrite(line.data(), 1, line.size(), g_file);
        std::fflush(g_file);
    }
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void install_logging(std::string_view product_name) {
    try {
        std::filesystem::path dir = platform::app_log_dir();
        std::error_code ec;
        // The error_code form does not throw when the folder cannot be made; fopen then yields
        // null.
        std::filesystem::create_directories(dir, ec);
        std::filesystem::path file = dir / (std::string(product_name) + ".log");
        g_file = std::fopen(file.c_str(), "a");
    } catch (...) {
        g_file = nullptr;  // no home folder: standard output only
    }
    g_log_set_writer_func(writer, nullptr, nullptr);
}

void log_info(std::string_view message) {
    // The view need not end in NUL, hence the explicit length.
    g_log_structured("tracklume-shell", G_LOG_LEVEL_INFO, "MESSAGE", "%.*s",
                     static_cast<int>(message.size()), message.data());
}

void log_warning(std::string_view message) {
    g_log_structured("tracklume-shell", G_LOG_LEVEL_WARNING, "MESSAGE", "%.*s",
                     static_cast<int>(message.size()), message.data());
}

void flush_logging() {
    std::lock_guard lock(g_mu);
    std::fflush(stdout);
    if (g_file != nullptr) {
        std::fflush(g_file);
    }
}

}  // namespace tracklume::gtk
