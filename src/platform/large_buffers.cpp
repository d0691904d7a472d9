#include "platform/large_buffers.hpp"

#include <malloc.h>

namespace nt::platform {

void return_large_buffers_to_the_system() {
    // A fixed threshold also turns off glibc's raising of it after each large free. Under
    // the sanitizers the call changes nothing, which is fine.
    static_cast<void>(mallopt(M_MMAP_THRESHOLD, 1 << 20));
}

}  // namespace nt::platform
