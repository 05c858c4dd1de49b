// Lock discipline the compiler checks: clang's thread-safety analysis
// (-Wthread-safety) reads these attributes and reports, at compile time, a
// guarded member touched without its lock, a "...Locked" helper called
// without the lock, or a lock taken twice or never released. Other compilers
// (GCC builds the helper) see nothing: every macro expands to nothing there.
//
// In short:
//   GUARDED_BY(mu)       a member read and written only with `mu` held
//   PT_GUARDED_BY(mu)    what a pointer member points to, likewise
//   REQUIRES(mu)         a function called with `mu` held (exclusively)
//   REQUIRES_SHARED(mu)  a function called with `mu` held at least shared
//   EXCLUDES(mu)         a function called without `mu` (it takes it itself)
//   ACQUIRE(...)/RELEASE(...)   a function that takes / lets go of a lock
//   CAPABILITY("name")   a class that is a lock
//   SCOPED_CAPABILITY    a class that holds a lock for its lifetime (RAII)
//   NO_THREAD_SAFETY_ANALYSIS  turns the check off for one function: always
//                        with a comment saying why it is safe
#pragma once

#if defined(__clang__)
#define OLVEK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OLVEK_THREAD_ANNOTATION(x)
#endif

#ifndef CAPABILITY
#define CAPABILITY(x) OLVEK_THREAD_ANNOTATION(capability(x))
#endif

#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY OLVEK_THREAD_ANNOTATION(scoped_lockable)
#endif

#ifndef GUARDED_BY
#define GUARDED_BY(x) OLVEK_THREAD_ANNOTATION(guarded_by(x))
#endif

#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) OLVEK_THREAD_ANNOTATION(pt_guarded_by(x))
#endif

#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) OLVEK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif

#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) OLVEK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif

#ifndef REQUIRES
#define REQUIRES(...) OLVEK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif

#ifndef REQUIRES_SHARED
#define REQUIRES_SHARED(...) OLVEK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#endif

#ifndef ACQUIRE
#define ACQUIRE(...) OLVEK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif

#ifndef ACQUIRE_SHARED
#define ACQUIRE_SHARED(...) OLVEK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#endif

#ifndef RELEASE
#define RELEASE(...) OLVEK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif

#ifndef RELEASE_SHARED
#define RELEASE_SHARED(...) OLVEK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#endif

#ifndef TRY_ACQUIRE
#define TRY_ACQUIRE(...) OLVEK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#endif

#ifndef EXCLUDES
#define EXCLUDES(...) OLVEK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif

#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) OLVEK_THREAD_ANNOTATION(assert_capability(x))
#endif

#ifndef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) OLVEK_THREAD_ANNOTATION(lock_returned(x))
#endif

#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS OLVEK_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
