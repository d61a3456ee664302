// Mode strings to open flags.
#pragma once

#include <string>

namespace vorrel {

struct OpenMode {
    int flags;
    bool append_mode;
};

/// Throws std::invalid_argument "Invalid mode: missing mode character" or
/// "Invalid mode: cannot combine x and w".
OpenMode parse_open_mode(const std::string& mode);

}  // namespace vorrel
