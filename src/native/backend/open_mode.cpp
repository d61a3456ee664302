// Mode parsing: only the presence of '+', 'r', 'w', 'a' and 'x' matters; other characters are ignored.
#include "backend/open_mode.h"

#include <fcntl.h>

#include <stdexcept>

namespace vorrel {

OpenMode parse_open_mode(const std::string& given) {
    // The mode ends at its first NUL, like the C string it would be.
    const std::string mode = given.substr(0, given.find('\0'));
    auto has = [&](char c) { return mode.find(c) != std::string::npos; };
    const bool plus = has('+'), r = has('r'), w = has('w'), a = has('a'), x = has('x');

    OpenMode result{0, false};
    if (x && w)
        throw std::invalid_argument("Invalid mode: cannot combine x and w");
    if (x && a)
        result = {O_WRONLY | O_CREAT | O_APPEND, true};
    else if (x)
        result = {O_WRONLY | O_CREAT | O_EXCL, false};
    else if (w)
        result = {O_WRONLY | O_CREAT | O_TRUNC | (a ? O_APPEND : 0), a};
    else if (a)
        result = {O_WRONLY | O_CREAT | O_APPEND, true};
    else if (r)
        result = {O_RDONLY, false};
    else
        throw std::invalid_argument("Invalid mode: missing mode character");

    // '+' means read-write: no creation or truncation. Appending modes keep the kernel's append
    // flag, so that appends of several descriptors never overwrite each other.
    if (plus)
        result.flags = O_RDWR | (result.append_mode ? O_APPEND : 0);
    // Like the built-in open(): descriptors never leak into programs this process executes.
    result.flags |= O_CLOEXEC;
    return result;
}

}  // namespace vorrel
