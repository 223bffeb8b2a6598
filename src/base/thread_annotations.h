// Thread-safety annotations: what a mutex guards and which functions need it held, written so
// that clang's -Wthread-safety checks them (scripts/thread-safety). Other compilers (g++, MSVC,
// mingw-w64) see nothing.
//
// A member a mutex guards is GUARDED_BY(mu_); a function that must be called with mu_ held says
// REQUIRES(mu_), one that takes mu_ itself may say EXCLUDES(mu_). The mutex and its scoped lock
// (base/mutex.h) carry the rest. NO_THREAD_SAFETY_ANALYSIS marks a function whose unlocked
// access is deliberate; say why beside it.
#pragma once

#if defined(__clang__)
#define ZEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZEL_THREAD_ANNOTATION(x)
#endif

// On the mutex type and its scoped lock.
#define CAPABILITY(name) ZEL_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY ZEL_THREAD_ANNOTATION(scoped_lockable)
#define ACQUIRE(...) ZEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// On the guarded members and the functions that use them.
#define GUARDED_BY(mu) ZEL_THREAD_ANNOTATION(guarded_by(mu))
#define REQUIRES(...) ZEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ZEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS ZEL_THREAD_ANNOTATION(no_thread_safety_analysis)
