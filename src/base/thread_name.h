// Names of the program's threads, as debuggers and the system's tools show them.
#pragma once

namespace zarvin {

// Names the calling thread (cut to 15 bytes where the system allows no more).
void set_current_thread_name(const char* name);

}  // namespace zarvin
