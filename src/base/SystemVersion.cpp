/*
 * Scans the leading dotted numbers of uname's release string and pads them to three; a failed
 * uname gives "0.0.0".
 */
#include "base/SystemVersion.h"

#include <sys/utsname.h>

#include <cctype>
#include <vector>

namespace base {

std::string systemVersion() {
    struct utsname name {};
    std::vector<unsigned long> numbers;
    if (uname(&name) == 0) {
        const char* p = name.release;
        while (numbers.size() < 3 && std::isdigit(static_cast<unsigned char>(*p))) {
            unsigned long value = 0;
            while (std::isdigit(static_cast<unsigned char>(*p))) value = value * 10 + static_cast<unsigned long>(*p++ - '0');
            numbers.push_back(value);
            // Only a dot continues the scan: "6.8-rc1" stops at the dash with 6 and 8, and padding
            // makes it "6.8.0".
            if (*p != '.') break;
            ++p;
        }
    }
    while (numbers.size() < 3) numbers.push_back(0);
    return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]);
}

}  // namespace base
