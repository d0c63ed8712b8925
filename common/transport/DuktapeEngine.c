/* Duktape as the package ships its source, with two options its shared
 * library leaves out: the interrupt counter and, on it, the execution-time
 * check (DuktapeEngine.h). The package's configuration header is read
 * first, as the engine itself would read it, and the two options are added
 * after it; the engine's own inclusion of that header then finds it read. */
#define DUK_COMPILING_DUKTAPE
#include <duk_config.h>

#define DUK_USE_INTERRUPT_COUNTER
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) duktape_engine_time_is_up(udata)

#include "common/transport/DuktapeEngine.h"

/* The build names the package's source file. */
#ifndef DUKTAPE_SOURCE
#define DUKTAPE_SOURCE "/usr/share/duktape/duktape.c"
#endif
#include DUKTAPE_SOURCE

duk_bool_t duktape_engine_time_is_up(void* heap_user_data) {
  const DuktapeClock* clock = (const DuktapeClock*) heap_user_data;
  return clock != NULL && clock->time_is_up != NULL && clock->time_is_up(heap_user_data) != 0;
}
