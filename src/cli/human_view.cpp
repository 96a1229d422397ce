// For people: on a terminal a redrawn bar on standard error, elsewhere one line per tenth of
// the work and per change of status. Control characters of every text shown are escaped. Standard
// output gets only the final text. Every text of the system is shown in the reader's language; the
// speed and the time left come from the last few seconds.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "backend/util/utf8.hpp"
#include "backend/write/status_texts.hpp"
#include "cli/own_texts.hpp"
#include "cli/cli_texts.hpp"
#include "cli/time_left.hpp"
#include "cli/write_view.hpp"
#include "core/english_texts.hpp"

namespace vessik::cli {
namespace {

using Clock = std::chrono::steady_clock;

class HumanView final : public WriteView {
  public:
    HumanView(bool chinese, const std::string& label, std::size_t row, std::size_t rows)
        : terminal_(::isatty(STDERR_FILENO) == 1),
          chinese_(chinese),
          label_(label.empty() ? label : backend::terminal_text(label) + ": "),
          multi_(rows > 1),
          first_(row == 0),
          up_(rows - row) {}

    void report(const StreamReport& report) override {
        if (auto facts = std::get_if<ImageFacts>(&report)) {
            mapped_bytes_ = facts->mapped_bytes;
            if (facts->format != backend::ImageFormat::plain && first_)
                std::fprintf(stderr, "%s image, decompressing while writing\n",
                             std::string(backend::format_name(facts->format)).c_str());
            start("writing");
        } else if (auto p = std::get_if<backend::WriteProgress>(&report)) {
            // The helper's first bytes end the wait for the administrator's password.
            if (phase_ == backend::status_authorizing) start("writing");
            show(p->bytes, p->total);
        } else if (auto v = std::get_if<backend::VerifyProgress>(&report)) {
            show(v->bytes, v->total);
        } else if (auto s = std::get_if<backend::Status>(&report)) {
            start(s->text);
        }
    }

    void job(const std::string& status, double fraction) override {
        if (status != phase_) start(status);
        window_.add(Clock::now(), fraction);
        draw(fraction, std::nullopt, window_.left(1.0));
    }

    void done(const std::string& text, bool verified) override {
        // Many disks: each ends on its own line; the summary on standard output follows.
        // With a block map only its blocks were written and read back: the rest of the stick
        // holds what it held before.
        const std::string mapped =
            verified && mapped_bytes_ ? reader(mapped_verified_text(*mapped_bytes_)) : "";
        if (multi_)
            return settle(!verified       ? reader(text)
                          : mapped_bytes_ ? mapped + ", " + reader(text)
                                          : "verified, " + reader(text));
        end_line();
        if (verified && mapped_bytes_)
            std::fprintf(stderr, "%s\n", mapped.c_str());
        else if (verified)
            std::fprintf(stderr, "verified: the disk holds the image\n");
        std::cout << reader(text) << std::endl;
    }
    void failed(const std::string& text) override {
        if (multi_) return settle(reader(text));
        end_line();
        std::cerr << reader(text) << "\n";
    }
    void note(const std::string& text) override {
        end_line();
        std::cerr << reader(text) << "\n";
    }

  private:
    // Texts carry paths, names and other programs' words: none of their bytes may steer the
    // terminal.
    std::string reader(const std::string& text) const {
        return backend::terminal_text(for_person(text, chinese_));
    }

    void start(const std::string& phase) {
        end_line();
        phase_ = phase;
        window_.reset();
        last_decile_ = -1;
        if (!terminal_) std::fprintf(stderr, "%s%s\n", label_.c_str(), reader(phase).c_str());
    }

    void show(std::uint64_t bytes, std::optional<std::uint64_t> total) {
        window_.add(Clock::now(), static_cast<double>(bytes));
        const double fraction =
            total && *total > 0 ? static_cast<double>(bytes) / static_cast<double>(*total) : -1;
        draw(fraction, bytes, total ? window_.left(static_cast<double>(*total)) : std::nullopt);
    }

    // A negative fraction: the total is not known.
    void draw(double fraction, std::optional<std::uint64_t> bytes,
              std::optional<std::chrono::seconds> left) {
        const double mib = bytes ? static_cast<double>(*bytes) / (1 << 20) : 0;
        // A job's poll has no byte counts, and the first second no rate: no speed then.
        char speed[32] = "";
        if (const auto rate = window_.rate(); bytes && rate)
            std::snprintf(speed, sizeof speed, " %8.1f MiB/s", *rate / (1 << 20));
        const std::string eta = left ? "  " + clock_text(*left) + " left" : "";
        const std::string phase = reader(phase_);
        if (terminal_) {
            drawn_ = true;
            // Many disks: each view redraws its own line of the block above the cursor.
            if (multi_) std::fprintf(stderr, "\x1b[%zuA", up_);
            if (fraction < 0) {
                std::fprintf(stderr, "\r%s%10.1f MiB%s  %s\x1b[K", label_.c_str(), mib, speed,
                             phase.c_str());
                if (multi_) std::fprintf(stderr, "\x1b[%zuB\r", up_);
                return;
            }
            constexpr int width = 30;
            const int filled = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * width);
            std::fprintf(stderr, "\r%s[%s%s] %5.1f%%%s%s  %s\x1b[K", label_.c_str(),
                         std::string(filled, '#').c_str(), std::string(width - filled, '.').c_str(),
                         fraction * 100, speed, eta.c_str(), phase.c_str());
            if (multi_) std::fprintf(stderr, "\x1b[%zuB\r", up_);
            return;
        }
        const int decile =
            fraction < 0 ? static_cast<int>(mib / 1024) : static_cast<int>(fraction * 10);
        if (decile == last_decile_) return;
        last_decile_ = decile;
        if (fraction < 0)
            std::fprintf(stderr, "%s%10.1f MiB%s\n", label_.c_str(), mib, speed);
        else
            std::fprintf(stderr, "%s%5.1f%%%s%s\n", label_.c_str(), fraction * 100, speed,
                         eta.c_str());
    }

    void settle(const std::string& text) {
        if (!terminal_) {
            std::fprintf(stderr, "%s%s\n", label_.c_str(), text.c_str());
            return;
        }
        std::fprintf(stderr, "\x1b[%zuA\r%s%s\x1b[K\x1b[%zuB\r", up_, label_.c_str(), text.c_str(),
                     up_);
    }

    // One disk's bar ends with its own line; many disks' bars stay in their block.
    void end_line() {
        if (terminal_ && drawn_ && !multi_) std::fputc('\n', stderr);
        drawn_ = false;
    }

    bool terminal_;
    bool chinese_;
    std::string label_;
    bool multi_;
    bool first_;
    std::size_t up_;  // many disks: lines from the cursor up to this view's own
    bool drawn_ = false;
    std::string phase_;
    TimeLeft window_;
    int last_decile_ = -1;
    std::optional<std::uint64_t> mapped_bytes_;
};

}  // namespace

std::unique_ptr<WriteView> make_human_view(bool chinese, const std::string& label, std::size_t row,
                                           std::size_t rows) {
    return std::make_unique<HumanView>(chinese, label, row, rows);
}

}  // namespace vessik::cli
