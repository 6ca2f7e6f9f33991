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

// A duration as h:mm:ss, whole seconds rounded: 48525 is "13:28:45".
std::string clock_text(double seconds);

// text with its control characters shown as C escapes (\r, \x1b), for quoting it.
std::string escaped_controls(std::string_view text);

}  // namespace tarq

#endif
