// The nearest of a list of names to what a person typed, for "did you mean ...?".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessik::cli {

// Edits (a letter inserted, left out, changed, or two neighbours swapped) between two words.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The name with the fewest edits from `typed`, when it is near enough to be what was meant (at
// most two edits, and fewer than half of the name's letters); the first of equals wins.
std::optional<std::string> nearest_name(std::string_view typed,
                                        const std::vector<std::string>& names);

}  // namespace vessik::cli
