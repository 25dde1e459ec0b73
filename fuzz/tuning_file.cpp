// Any bytes as stream-control.toml: the reader gives a whole record, the file's or the
// shipped one, and never fails.
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "fuzz/common.hpp"
#include "stream/tuning.hpp"

using namespace ombrafell_stream;

namespace {
std::filesystem::path folder;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ombrafell_fuzz::quiet_log();
    folder = std::filesystem::temp_directory_path() / ("ombrafell-fuzz-tuning-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream out(folder / tuning::file_name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    (void)tuning::Tuning::load(folder);
    return 0;
}
