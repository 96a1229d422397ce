// The open-file dialog as a test scripts it: answers at once with the path set beforehand
// (nothing: the user cancelled).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "core/dispatch.hpp"

namespace vessik::testing {

class FakeDialog : public core::FileDialog {
  public:
    FakeDialog() = default;
    explicit FakeDialog(std::filesystem::path path) : answer(std::move(path)) {}

    void open(std::function<void(std::optional<std::filesystem::path>)> done) override {
        done(answer);
    }

    std::optional<std::filesystem::path> answer;
};

}  // namespace vessik::testing
