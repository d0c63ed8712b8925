/* The script engine of the proxy scripts: Duktape, built from the one-file
 * source that Debian's duktape-dev ships (DuktapeEngine.c) with the
 * engine's execution-time check, which the package's shared library is
 * built without. Every other part of the engine is as the package has it.
 */
#pragma once

#include <duktape.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The user data of a heap made with duk_create_heap begins with this.
 * While a script runs, the engine asks time_is_up(the user data) every
 * 256 Ki bytecode instructions; once it answers nonzero, the script is
 * stopped with a RangeError ("execution timeout"), which it can't catch
 * while the answer stays nonzero. A heap without user data
 * (duk_create_heap_default) runs without a limit. */
typedef struct DuktapeClock {
  int (*time_is_up)(void* heap_user_data);
} DuktapeClock;

/* The engine's check: the heap's clock's answer. */
duk_bool_t duktape_engine_time_is_up(void* heap_user_data);

#ifdef __cplusplus
}
#endif
