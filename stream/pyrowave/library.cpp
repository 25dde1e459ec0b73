/*
 * Loads the PyroWave shared library with dlopen from beside the running program and resolves each
 * of its twelve entry points into a Library; a missing symbol unloads it again and fails.
 * library() does this at most once per process, logs a failure, and afterwards returns the same
 * pointer or null.
 */
#include "stream/pyrowave/library.hpp"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "stream/log.hpp"

namespace ombrafell_stream::pyrowave {
namespace {

std::string loader_error() {
    const char* text = ::dlerror();
    return text != nullptr ? text : "the system loader gave no reason";
}

template <class Fn>
bool resolve(void* module, const char* name, Fn& slot) {
    ::dlerror();
    // dlerror was cleared just before this lookup, so the reason loader_error reads for a null
    // symbol belongs to it.
    void* symbol = ::dlsym(module, name);
    if (symbol == nullptr) return false;
    slot = reinterpret_cast<Fn>(symbol);
    return true;
}

}  // namespace

Result<Library> Library::load() {
    std::error_code failed;
    // Reading /proc/self/exe gives the program's own path; if the link cannot be read the folder
    // is empty and loading fails instead of searching elsewhere.
    const auto program = std::filesystem::read_symlink("/proc/self/exe", failed);
    const auto folder = failed ? std::filesystem::path() : program.parent_path();
    if (folder.empty()) return Error("no folder for this program");
    return load_file(folder / file_name);
}

Result<Library> Library::load_file(const std::filesystem::path& path) {
    Library library;
    // RTLD_NOW resolves the library's own symbols at load, so missing dependencies fail here;
    // RTLD_LOCAL keeps its symbols out of lookups by modules loaded later.
    library.module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library.module == nullptr) return Error(loader_error()).context("loading " + path.string());

    struct Entry {
        const char* name;
        bool (*resolve)(void*, const char*, Library&);
    };
// Each symbol name is the field prefixed with pyrowave_, so a field and the symbol it is filled
// from cannot drift apart.
#define OMB_PYROWAVE_ENTRY(field) \
    Entry { "pyrowave_" #field, [](void* m, const char* n, Library& l) { return resolve(m, n, l.field); } }
    const Entry entries[] = {
        OMB_PYROWAVE_ENTRY(create_default_device),
        OMB_PYROWAVE_ENTRY(device_destroy),
        OMB_PYROWAVE_ENTRY(encoder_create),
        OMB_PYROWAVE_ENTRY(encoder_encode_cpu),
        OMB_PYROWAVE_ENTRY(encoder_compute_num_packets),
        OMB_PYROWAVE_ENTRY(encoder_packetize),
        OMB_PYROWAVE_ENTRY(encoder_destroy),
        OMB_PYROWAVE_ENTRY(decoder_create),
        OMB_PYROWAVE_ENTRY(decoder_push_packet),
        OMB_PYROWAVE_ENTRY(decoder_decode_is_ready),
        OMB_PYROWAVE_ENTRY(decoder_decode_cpu_buffer_synchronous),
        OMB_PYROWAVE_ENTRY(decoder_destroy),
    };
#undef OMB_PYROWAVE_ENTRY
    for (const auto& entry : entries) {
        if (!entry.resolve(library.module, entry.name, library)) {
            // The error is built before dlclose, since closing can replace the loader's error
            // text.
            auto error = Error(loader_error()).context(std::string(file_name) + " has no " + entry.name);
            ::dlclose(library.module);
            return error;
        }
    }
    return library;
}

const Library* library() {
    static std::once_flag once;
    static std::optional<Library> loaded;
    std::call_once(once, [] {
        auto result = Library::load();
        if (result) {
            loaded.emplace(std::move(*result));
            return;
        }
        logging::info("ombrafell_stream::pyrowave", "PyroWave is not available",
                      {logging::field("error", result.error().to_string())});
    });
    // The optional is filled only inside call_once, so reading it after call_once returns sees the
    // finished load.
    return loaded ? &*loaded : nullptr;
}

}  // namespace ombrafell_stream::pyrowave
