// Formatted strings with "%@".
#include "Foundation.h"

namespace ns_detail {

std::string description(const std::string& value)
{
    return value;
}

std::string description(std::string_view value)
{
    return std::string(value);
}

std::string description(const char* value)
{
    // A null C string prints as "(null)".
    return value != nullptr ? std::string(value) : std::string("(null)");
}

std::string description(const std::optional<std::string>& value)
{
    return value ? *value : std::string("(null)");
}

std::string description(bool value)
{
    // Booleans print as YES or NO.
    return value ? "YES" : "NO";
}

std::string format(std::string_view format, const std::vector<std::string>& arguments)
{
    std::string out;
    out.reserve(format.size() + 64);
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        // A '%' at the very end, or before any character other than '@' or '%', is copied as it
        // is: "%@ is %d%%" with {"x"} gives "x is %d%".
        if (c == '%' && i + 1 < format.size()) {
            char d = format[i + 1];
            if (d == '@') {
                // Arguments are used in order; a missing one prints "(null)" and extra ones are
                // ignored.
                out += next < arguments.size() ? arguments[next] : std::string("(null)");
                ++next;
                ++i;
                continue;
            }
            if (d == '%') {
                out += '%';
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

} // namespace ns_detail
