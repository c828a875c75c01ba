// Handing a buffer back to the thread that fills it, without leaving copies
// of its lines behind in the caches of the threads that only read it.
//
// A thread that fills a buffer which other threads then write out or hash
// refills it while their cores still hold its lines: every line it writes
// must first be taken back from them. Where the cores sit on separate dies
// (multi-die desktop and server processors) that costs the filling thread
// about as much again as the copy itself. Dropping the lines once a reader is
// done lets the refill go at the speed of memory.
#pragma once

#include <cstdint>
#include <span>

namespace zarvin {

// Drops every cache line of `bytes` from the caches of all cores, writing
// back any changed one. The bytes stay as they are; only the caching goes.
// Where the processor offers no such instruction, this does nothing.
void drop_from_cpu_caches(std::span<const uint8_t> bytes);

}  // namespace zarvin
