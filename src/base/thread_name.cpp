#include "base/thread_name.h"

#include <pthread.h>

#include <cstring>
#include <string>

namespace zarvin {

void set_current_thread_name(const char* name) {
#ifdef __APPLE__
  pthread_setname_np(name);
#elif defined(__linux__)
  // Linux keeps at most 15 bytes of a thread name.
  std::string cut(name, ::strnlen(name, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
#else
  (void)name;
#endif
}

}  // namespace zarvin
