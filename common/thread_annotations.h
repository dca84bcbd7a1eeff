// Clang's thread-safety attributes, so that the compiler checks which lock guards a field
// and which lock a function needs (-Wthread-safety); other compilers see nothing.
#pragma once

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a capability), named for the messages.
#define CAPABILITY(name) THREAD_ANNOTATION(capability(name))
// An object that holds a lock from its construction to its destruction.
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
// The field may be read or written only while `lock` is held.
#define GUARDED_BY(lock) THREAD_ANNOTATION(guarded_by(lock))
// What the pointer points at may be used only while `lock` is held.
#define PT_GUARDED_BY(lock) THREAD_ANNOTATION(pt_guarded_by(lock))
// The caller holds `...` when it calls the function.
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller does not hold `...` (the function takes it itself).
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes `...` and returns holding it.
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function releases `...`, which the caller held.
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function asserts, without taking it, that the calling thread holds `x`.
#define ASSERT_CAPABILITY(x) THREAD_ANNOTATION(assert_capability(x))
// The function returns the capability `x` (an accessor of a lock).
#define RETURN_CAPABILITY(x) THREAD_ANNOTATION(lock_returned(x))
// Turns the analysis off for one function that it cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION(no_thread_safety_analysis)
