// Lock annotations: what a lock guards, and what a function needs held,
// takes or gives back. GCC ignores them; the lock-rule pass of the tests
// (clang++ -Wthread-safety -fsyntax-only) checks them. The lock argument is
// an expression naming the lock, as the code names it.
#pragma once

#if defined(__clang__) && defined(KAVIX_LOCK_RULES)
#define __lock_attr(x) __attribute__((x))
#else
#define __lock_attr(x)
#endif

// A type whose objects are locks; a guard class that holds one for a scope.
#define __capability(name) __lock_attr(capability(name))
#define __scoped_capability __lock_attr(scoped_lockable)
// Data read or written only with the lock held (for a pointer: the data it
// points to).
#define __guarded_by(lock) __lock_attr(guarded_by(lock))
#define __pt_guarded_by(lock) __lock_attr(pt_guarded_by(lock))
// The caller must hold the lock / must not hold it.
#define __requires(...) __lock_attr(requires_capability(__VA_ARGS__))
#define __requires_shared(...) __lock_attr(requires_shared_capability(__VA_ARGS__))
#define __excludes(...) __lock_attr(locks_excluded(__VA_ARGS__))
// The function returns with the lock held / released; the trylocks hold it
// when they return the given value.
#define __acquires(...) __lock_attr(acquire_capability(__VA_ARGS__))
#define __releases(...) __lock_attr(release_capability(__VA_ARGS__))
#define __acquires_shared(...) __lock_attr(acquire_shared_capability(__VA_ARGS__))
#define __releases_shared(...) __lock_attr(release_shared_capability(__VA_ARGS__))
#define __try_acquires(...) __lock_attr(try_acquire_capability(__VA_ARGS__))
#define __try_acquires_shared(...) __lock_attr(try_acquire_shared_capability(__VA_ARGS__))
// A function that tells the analysis the lock is held from here on (where
// it was taken by a function that could not name it).
#define __asserts_held(...) __lock_attr(assert_capability(__VA_ARGS__))
// Lock hand-overs the analysis cannot follow (a lock taken in one task and
// released in the next, in the context switch).
#define __no_lock_analysis __lock_attr(no_thread_safety_analysis)
