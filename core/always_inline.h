// The one inlining hint of the hot paths: forced inlining, for the loops
// whose state must stay in the caller's registers.
#ifndef CORE_ALWAYS_INLINE_H_
#define CORE_ALWAYS_INLINE_H_

#if defined(__GNUC__)
#define ORRISK_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define ORRISK_ALWAYS_INLINE inline
#endif

#endif  // CORE_ALWAYS_INLINE_H_
