// LockSpinning: taking a mutex that every request thread holds for moments.
#pragma once

#include <mutex>

namespace halvorin {

// Takes `mu`, trying a little while before it sleeps: where the holders keep
// it for a few moves or a look-up, the wait is far shorter than putting a
// thread to sleep and waking it again.
inline std::unique_lock<std::mutex> LockSpinning(std::mutex& mu) {
  std::unique_lock<std::mutex> held(mu, std::try_to_lock);
  for (int i = 0; i < 200 && !held.owns_lock(); ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    held.try_lock();
  }
  if (!held.owns_lock()) held.lock();
  return held;
}

}  // namespace halvorin
