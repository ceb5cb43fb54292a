#pragma once

// Cancellation of long jobs. A cancel is a wake-up, not a stored flag: it completes the
// waits armed at that moment and nothing else. Quitting is the one exception: a closed
// notifier also completes every wait armed after it was closed, so that a job that is
// between two waits when the application quits stops at its next one.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "support/process.hpp"

namespace tracklume {

class Notifier : public std::enable_shared_from_this<Notifier> {
  public:
    // One armed wait. Its fd becomes readable when the notifier wakes it, so a job can
    // poll it together with its piece of work.
    class Wait {
      public:
        ~Wait();
        Wait(const Wait&) = delete;
        Wait& operator=(const Wait&) = delete;
        int fd() const { return fd_.get(); }
        bool woken() const;  // does not block
        void block() const;  // waits until woken

      private:
        friend class Notifier;
        explicit Wait(std::shared_ptr<Notifier> owner);
        std::shared_ptr<Notifier> owner_;
        support::UniqueFd fd_;
    };

    static std::shared_ptr<Notifier> create() { return std::shared_ptr<Notifier>(new Notifier()); }

    std::unique_ptr<Wait> arm();
    // Completes every wait armed before this call that has not completed yet.
    void notify_waiters();
    // Completes every armed wait and, from now on, every wait as it is armed. For good:
    // nothing reopens a closed notifier.
    void close();

  private:
    Notifier() = default;
    std::mutex mu_;
    void wake_armed();  // with mu_ held

    std::unordered_set<Wait*> armed_;
    bool closed_ = false;
};

// The notifiers of the three long jobs and two that nothing uses.
struct CancelState {
    std::shared_ptr<Notifier> analyze = Notifier::create();
    std::shared_ptr<Notifier> duplicates = Notifier::create();
    std::shared_ptr<Notifier> ai = Notifier::create();
    std::shared_ptr<Notifier> spare4 = Notifier::create();
    std::shared_ptr<Notifier> spare5 = Notifier::create();

    // Closes all five: every running job stops as its cancel command would stop it, and
    // so does every job that reaches a wait later.
    void close_all();
};

// One wait of a script job: the cancel, or the script's next output line, the end of its
// output, or a read error. When both are ready at once the cancel wins.
struct LineOrCancel {
    enum class Kind { Cancelled, Line, Eof, Error };
    Kind kind;
    std::string text;  // the line, or the read error's text
};
LineOrCancel next_line_or_cancel(const Notifier::Wait& wait, support::LineReader& reader);

}  // namespace tracklume
