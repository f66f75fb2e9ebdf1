#pragma once

#include <string>

#include "common/result.h"

namespace dorvane::platform {

// A shared library opened while the program runs, for a library that
// nothing needs at start and that costs start-up time to load with the
// program. Opened libraries stay loaded until the process ends.
class SharedLibrary {
public:
    // Opens the library by file name ("libcurl.so.4"), searched as the
    // system searches for the program's own libraries, with every symbol
    // bound at once (a missing one fails here, not at a later call).
    static Result<SharedLibrary> open(const std::string& file);

    // The address of an exported function or object, or nullptr.
    void* symbol(const char* name) const;

private:
    explicit SharedLibrary(void* handle) : handle_(handle) {}
    void* handle_;
};

}  // namespace dorvane::platform
