// JSON rendering of the Job. Written by hand rather than through the JSON library, which
// would widen the float to double and print digits the 32-bit value does not have.
#include "core/job.hpp"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vessik::core {

namespace {

// The decimal digits of `value` (no sign, no leading zero unless it is zero) and the power of
// ten of the first: value = d.ddd × 10^exponent.
struct Decimal {
    std::string digits;
    int exponent = 0;
};

// `decimal` with one added to (or taken from) its last digit; the same count of digits.
Decimal neighbour(Decimal decimal, int step) {
    auto& d = decimal.digits;
    std::size_t i = d.size();
    while (i-- > 0) {
        char& digit = d[i];
        if (step > 0 ? digit != '9' : digit != '0') {
            digit = static_cast<char>(digit + step);
            break;
        }
        digit = step > 0 ? '0' : '9';
    }
    if (d.front() == '0') {  // 1000 - 1 = 0999: one power of ten less
        d.erase(0, 1);
        d.push_back('9');
        --decimal.exponent;
    } else if (step > 0 && i == static_cast<std::size_t>(-1)) {  // 999 + 1 = 1000
        d.insert(0, "1");
        d.pop_back();
        ++decimal.exponent;
    }
    return decimal;
}

// As strtof reads it: with the decimal point of the process's locale (a desktop sets one).
std::string scientific_text(const Decimal& decimal) {
    return decimal.digits.substr(0, 1) + std::localeconv()->decimal_point +
           decimal.digits.substr(1) + "e" + std::to_string(decimal.exponent);
}

// The fewest significant digits that read back as the very same float, and of those the
// nearest to it. std::to_chars would say this directly, but Apple's C++ library offers it for
// floats only from macOS 13.3 on, and the app runs on older systems; printf's correctly rounded
// %e and strtof are everywhere. Next to a power of two the gap to the float above is twice the
// one below, so a neighbour of the correctly rounded digits may read back where they do not.
Decimal shortest_decimal(float value) {
    const float magnitude = std::fabs(value);
    Decimal best;
    for (int precision = 1; precision <= 9; ++precision) {  // 9 digits always read back
        char text[32];
        std::snprintf(text, sizeof text, "%.*e", precision - 1, static_cast<double>(magnitude));
        // text: d[.ddd]e±xx, with the locale's decimal point, which is skipped.
        Decimal rounded;
        const char* at = text;
        for (; *at != 'e'; ++at)
            if (*at >= '0' && *at <= '9') rounded.digits += *at;
        rounded.exponent = std::atoi(at + 1);
        // The correctly rounded digits are the nearest (a tie goes to the even digit, as with
        // to_chars); only where they do not read back is a neighbour tried.
        if (std::strtof(scientific_text(rounded).c_str(), nullptr) == magnitude) {
            best = rounded;
            break;
        }
        double nearest = -1;
        for (const auto& candidate : {neighbour(rounded, 1), neighbour(rounded, -1)}) {
            const std::string candidate_text = scientific_text(candidate);
            if (std::strtof(candidate_text.c_str(), nullptr) != magnitude) continue;
            const double distance =
                std::fabs(std::strtod(candidate_text.c_str(), nullptr) - magnitude);
            if (nearest < 0 || distance < nearest) {
                nearest = distance;
                best = candidate;
            }
        }
        if (nearest >= 0) break;
        best = rounded;  // 9 digits: read back always
    }
    while (best.digits.size() > 1 && best.digits.back() == '0') best.digits.pop_back();
    return best;
}

}  // namespace

std::string float_json(float value) {
    if (!std::isfinite(value)) return "null";
    const auto [digits, exponent] = shortest_decimal(value);
    const std::string sign = std::signbit(value) ? "-" : "";
    const int count = static_cast<int>(digits.size());

    // Both forms, and the shorter one, preferring the plain one on a tie (as to_chars does).
    std::string plain;
    if (exponent >= count - 1) {
        // A whole number is written with all of its digits, as the exact value it is.
        char whole[64];
        std::snprintf(whole, sizeof whole, "%.0f", std::fabs(static_cast<double>(value)));
        plain = whole;
    } else if (exponent >= 0) {
        const auto point = static_cast<std::size_t>(exponent) + 1;
        plain = digits.substr(0, point) + "." + digits.substr(point);
    } else {
        plain = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    std::string power = std::to_string(exponent < 0 ? -exponent : exponent);
    if (power.size() < 2) power.insert(0, "0");
    std::string scientific = digits.substr(0, 1);
    if (count > 1) scientific += "." + digits.substr(1);
    scientific += (exponent < 0 ? "e-" : "e+") + power;
    return sign + (plain.size() <= scientific.size() ? plain : scientific);
}

namespace {

// A status text as a JSON string. Failure texts can carry bytes from outside (a JSON reader
// quotes what it choked on); those become U+FFFD rather than an exception in job_status.
std::string text_json(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string job_json(const Job& job) {
    return std::string("{\"busy\":") + (job.busy ? "true" : "false") +
           ",\"progress\":" + float_json(job.progress) + ",\"status\":" + text_json(job.status) +
           ",\"error\":" + (job.error ? "true" : "false") + "}";
}

}  // namespace vessik::core
