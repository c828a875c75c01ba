// Lock discipline written into the code: clang's -Wthread-safety checks that
// a member marked GUARDED_BY(m) is touched only with m held, that a function
// marked REQUIRES(m) is called only with m held, and so on. The macros are
// empty for other compilers. std::mutex carries no annotations under
// libstdc++, so annotated state is guarded by base/mutex.h's Mutex instead.
#pragma once

#if defined(__clang__)
#define ZARVIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZARVIN_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex" in the warnings).
#define CAPABILITY(x) ZARVIN_THREAD_ANNOTATION(capability(x))
// An object that holds a lock from its construction to its destruction.
#define SCOPED_CAPABILITY ZARVIN_THREAD_ANNOTATION(scoped_lockable)

// Data that may be read or written only with the lock held.
#define GUARDED_BY(x) ZARVIN_THREAD_ANNOTATION(guarded_by(x))
// The data a pointer points at may be used only with the lock held.
#define PT_GUARDED_BY(x) ZARVIN_THREAD_ANNOTATION(pt_guarded_by(x))

// The caller must hold the locks.
#define REQUIRES(...) ZARVIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold the locks (the function takes them).
#define EXCLUDES(...) ZARVIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes the locks and returns holding them.
#define ACQUIRE(...) ZARVIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function takes the lock when it returns the value given.
#define TRY_ACQUIRE(...) ZARVIN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function releases locks the caller held.
#define RELEASE(...) ZARVIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function returns a reference to the lock named.
#define RETURN_CAPABILITY(x) ZARVIN_THREAD_ANNOTATION(lock_returned(x))

// For the rare function whose locking the analysis cannot follow.
#define NO_THREAD_SAFETY_ANALYSIS ZARVIN_THREAD_ANNOTATION(no_thread_safety_analysis)
