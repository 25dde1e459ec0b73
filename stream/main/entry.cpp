#include "stream/main/entry.hpp"

namespace ombrafell_stream {

int main(int, char**) { return 2; }

}  // namespace ombrafell_stream
