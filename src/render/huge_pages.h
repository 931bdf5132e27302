// A hint for large, freshly allocated buffers.
#pragma once

#include <cstddef>

namespace corvane {

// Asks for transparent huge pages under [begin, begin + bytes), rounded
// inwards to 2 MiB boundaries. A day's receipt builds buffers of tens of
// megabytes; where first-touch page faults are expensive (virtual
// machines) faulting them in 4 KiB at a time costs more than filling them.
// Only a hint: without transparent huge pages nothing changes. Call it
// before the memory is first written.
void advise_huge_pages(const void* begin, size_t bytes);

}  // namespace corvane
