// Numbers in the host's messages, as people read them.
#ifndef TARQ_WORDING_H
#define TARQ_WORDING_H

#include <string>
#include <string_view>

namespace tarq {

// "1 portion", "2 portions", "0 portions".
std::string counted(long long n, std::string_view one, std::string_view many);

// 14539008 as "14,539,008".
std::string grouped(long long n);

// part of whole as a percentage to one decimal, rounded down so that
// "100.0" means all of it: "50.0"; "0.0" when whole is not above 0.
std::string percent_text(long long part, long long whole);

// "12.3 portions/s", and two decimals below one a second: "0.25 portions/s".
std::string rate_text(double portions_per_second);

// A duration as h:mm:ss, whole seconds rounded: 48525 is "13:28:45".
std::string clock_text(double seconds);

// text with its control characters shown as C escapes (\r, \x1b), for quoting it.
std::string escaped_controls(std::string_view text);

// text as a JSON string, quoted, its quotes, backslashes and control bytes escaped.
std::string json_string(const std::string& text);

}  // namespace tarq

#endif
