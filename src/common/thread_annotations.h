// Clang's thread-safety attributes under short names: which lock guards a member, which
// locks a function needs or takes. Checked by -Wthread-safety in the Clang build; other
// compilers see nothing.
#pragma once

#if defined(__clang__)
#define VESKFS_TSA(x) __attribute__((x))
#else
#define VESKFS_TSA(x)
#endif

#define CAPABILITY(x) VESKFS_TSA(capability(x))
#define SCOPED_CAPABILITY VESKFS_TSA(scoped_lockable)
#define GUARDED_BY(x) VESKFS_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VESKFS_TSA(pt_guarded_by(x))
#define REQUIRES(...) VESKFS_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VESKFS_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VESKFS_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VESKFS_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VESKFS_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VESKFS_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VESKFS_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VESKFS_TSA(no_thread_safety_analysis)
