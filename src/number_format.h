/* The Newick writer's two number formats (number_format.cpp). */
#ifndef TINDREL_NUMBER_FORMAT_H
#define TINDREL_NUMBER_FORMAT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* FormatBranchLength writes `length` as "%10.6f" (`text` must have room
 * for 330 characters: the widest finite double); FormatLeafLabel writes
 * `id` as "%d:" (room for 12). Both return the number of characters
 * written, without a terminating zero. */
size_t FormatBranchLength(double length, char *text);
size_t FormatLeafLabel(int id, char *text);

#ifdef __cplusplus
}
#endif

#endif
