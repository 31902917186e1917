#pragma once
// Whether this build's heap is a sanitizer's: AddressSanitizer keeps freed memory in its
// quarantine and ThreadSanitizer in its shadow, so resident memory says nothing there about what
// a program holds, and tests judge it only in the other builds. The programs a test starts are
// built the same way as the test.

#if defined(__SANITIZE_ADDRESS__)
#define OCULET_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OCULET_UNDER_ASAN 1
#endif
#endif
#ifndef OCULET_UNDER_ASAN
#define OCULET_UNDER_ASAN 0
#endif
// 1 also in the ThreadSanitizer build: its heap, too, keeps freed memory (in its shadow), so
// resident memory says nothing there about what the program holds.
#if OCULET_UNDER_ASAN || defined(__SANITIZE_THREAD__)
#define OCULET_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OCULET_SANITIZER_HEAP 1
#endif
#endif
#ifndef OCULET_SANITIZER_HEAP
#define OCULET_SANITIZER_HEAP 0
#endif
