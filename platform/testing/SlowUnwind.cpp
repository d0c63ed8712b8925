// Linked into the test programs whose code under test runs GSSAPI's NTLM
// mechanism: it and the OpenSSL it calls are built without frame pointers
// and keep some allocations for good, and AddressSanitizer's fast unwinder
// stops at their first frame, so the leak suppression for the mechanism
// can't see that a leak is its own. The slow unwinder walks such stacks
// whole. It costs several times the allocation time, so only the small
// programs of these tests link this file.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif
