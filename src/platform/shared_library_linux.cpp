#include <dlfcn.h>

#include "platform/shared_library.h"

namespace dorvane::platform {

Result<SharedLibrary> SharedLibrary::open(const std::string& file) {
    // RTLD_LOCAL: its symbols serve only the lookups made through symbol().
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return make_error(why ? std::string(why) : "cannot open " + file);
    }
    return SharedLibrary(handle);
}

void* SharedLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace dorvane::platform
