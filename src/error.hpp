#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tracklume {

// The one error of every command. Lower layers throw it; the dispatcher is the one
// place that catches it and hands its display text to the page.
class AppError : public std::exception {
  public:
    enum class Kind { Db, Io, Json, Http, Python, Anthropic, Other };

    AppError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {
        display_ = std::string(prefix(kind_)) + message_;
    }

    static AppError db(std::string m) { return {Kind::Db, std::move(m)}; }
    static AppError io(std::string m) { return {Kind::Io, std::move(m)}; }
    static AppError json(std::string m) { return {Kind::Json, std::move(m)}; }
    static AppError http(std::string m) { return {Kind::Http, std::move(m)}; }
    static AppError python(std::string m) { return {Kind::Python, std::move(m)}; }
    static AppError anthropic(std::string m) { return {Kind::Anthropic, std::move(m)}; }
    static AppError other(std::string m) { return {Kind::Other, std::move(m)}; }
    // An operating-system failure: the call that failed and errno's text.
    static AppError io_errno(std::string_view what, int err);

    Kind kind() const noexcept { return kind_; }
    // The wrapped error's own text (for Db/Io/Json/Http) or the message.
    const std::string& message() const noexcept { return message_; }
    // What the page sees: "db error: …", "python: …", or the message alone for Other.
    const std::string& display() const noexcept { return display_; }
    // Variant name with its content, for fatal start-up messages: Db(…).
    std::string diagnostic() const;
    const char* what() const noexcept override { return display_.c_str(); }

    static std::string_view prefix(Kind kind) noexcept;
    static std::string_view name(Kind kind) noexcept;

  private:
    Kind kind_;
    std::string message_;
    std::string display_;
};

}  // namespace tracklume
