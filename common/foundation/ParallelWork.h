// Work over the items of a list spread over a few threads, for the walks and
// the per-file checks of a backup's selection, where each item's answer is
// independent of the others and only gathering the answers is ordered.
//
// The slices run on plain threads that only compute: they log nothing,
// touch no framework object that is not safe to read from several threads,
// and never test a stop request (they are no framework threads); the caller
// tests between calls and gathers the answers on its own thread, in the
// list's order.
#pragma once

#include <cstddef>
#include <functional>

// How many threads the selection's parallel work uses: a few, not every
// processor, since the walk reads the same disk and the machine has other
// work.
size_t GetSelectionThreadCount();

// Calls work(slice, begin, end) for consecutive slices of [0, count) that
// together cover it once, numbered from 0 in order (below `threads`), on up
// to `threads` threads (the calling thread is one of them, with slice 0),
// and returns when every slice is done. Lists shorter than
// `minimumPerThread` per thread use fewer threads; a list of one slice runs
// on the calling thread alone.
void ForEachSlice(size_t count, size_t threads, size_t minimumPerThread,
                  const std::function<void(size_t slice, size_t begin, size_t end)>& work);
