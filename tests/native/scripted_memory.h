/*
 * A stand-in for the library's allocator, linked into the native tests in
 * place of memory.cpp: it forwards to malloc, counts what is held, and can
 * be told to refuse one request.
 */
#ifndef TINDREL_SCRIPTED_MEMORY_H
#define TINDREL_SCRIPTED_MEMORY_H

namespace scripted {

/* The `request`-th request from now (1-based) fails; 0 fails none. */
void FailMemoryRequest(long request);

/* Blocks acquired and not yet released. */
long BlocksHeld();

}  // namespace scripted

#endif
