// --json: every line of standard output is one JSON object, and nothing else is printed there.
// Progress lines are at most ten a second; the last count before a status or the end is always
// printed, so a script sees the final byte count.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "cli/cli_texts.hpp"
#include "cli/write_view.hpp"

namespace vessik::cli {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

json progress_event(const char* event, std::uint64_t bytes, std::optional<std::uint64_t> total,
                    double rate) {
    return {{"event", event},
            {"bytes", bytes},
            {"total", total ? json(*total) : json(nullptr)},
            {"rate", static_cast<std::uint64_t>(rate)}};
}

class JsonView final : public WriteView {
  public:
    explicit JsonView(std::string device) : device_(std::move(device)) {}

    void report(const StreamReport& report) override {
        if (auto facts = std::get_if<ImageFacts>(&report)) {
            write_start_ = Clock::now();
            mapped_bytes_ = facts->mapped_bytes;
            json line{{"event", "status"},
                      {"text", "image format " + std::string(backend::format_name(facts->format))},
                      {"format", backend::format_name(facts->format)},
                      {"file_bytes", facts->file_size},
                      {"total", facts->image_size ? json(*facts->image_size) : json(nullptr)}};
            if (mapped_bytes_) line["mapped_bytes"] = *mapped_bytes_;
            emit(line);
        } else if (auto p = std::get_if<backend::WriteProgress>(&report)) {
            offer(progress_event("progress", p->bytes, p->total, rate(write_start_, p->bytes)));
        } else if (auto v = std::get_if<backend::VerifyProgress>(&report)) {
            offer(progress_event("verify", v->bytes, v->total, rate(verify_start_, v->bytes)));
        } else if (auto s = std::get_if<backend::Status>(&report)) {
            if (s->text == backend::verifying_text) verify_start_ = Clock::now();
            if (s->text == last_status_) return;  // each disk says it once
            last_status_ = s->text;
            emit({{"event", "status"}, {"text", s->text}});
        }
    }

    void job(const std::string& status, double fraction) override {
        if (status != last_status_) emit({{"event", "status"}, {"text", status}});
        last_status_ = status;
        offer({{"event", "progress"}, {"fraction", fraction}});
    }

    // With a block map, "verified" covers only the mapped bytes, and the done line says how
    // many they were and that the rest of the disk was not written.
    void done(const std::string& text, bool verified) override {
        json line{{"event", "done"}, {"text", text}, {"verified", verified}};
        if (verified && mapped_bytes_) {
            line["verified_bytes"] = *mapped_bytes_;
            line["note"] = mapped_verified_text(*mapped_bytes_);
        }
        emit(line);
    }
    void failed(const std::string& text) override { emit({{"event", "failed"}, {"text", text}}); }
    // A script learns the outcome from done or failed; the sentences for a person stay out.
    void note(const std::string&) override {}

  private:
    static double rate(std::optional<Clock::time_point>& start, std::uint64_t bytes) {
        const auto now = Clock::now();
        if (!start) start = now;
        const double seconds = std::chrono::duration<double>(now - *start).count();
        return seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
    }

    // Progress waits until a tenth of a second has passed since the last printed line.
    void offer(json line) {
        const auto now = Clock::now();
        if (last_line_ && now - *last_line_ < std::chrono::milliseconds(100)) {
            pending_ = std::move(line);
            return;
        }
        pending_.reset();
        print(line);
        last_line_ = now;
    }
    void emit(const json& line) {
        if (pending_) print(*pending_);
        pending_.reset();
        print(line);
    }
    void print(json line) const {
        if (!device_.empty()) line["device"] = device_;
        // A path or another program's text need not be UTF-8; JSON carries it with U+FFFD.
        std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
    }

    std::string device_;
    std::optional<Clock::time_point> write_start_;
    std::optional<Clock::time_point> verify_start_;
    std::optional<Clock::time_point> last_line_;
    std::optional<json> pending_;
    std::string last_status_;
    std::optional<std::uint64_t> mapped_bytes_;
};

}  // namespace

std::unique_ptr<WriteView> make_json_view(std::string device) {
    return std::make_unique<JsonView>(std::move(device));
}

}  // namespace vessik::cli
