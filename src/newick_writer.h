/* The Newick writer (newick_writer.cpp); PrintTree is tindrel.h's. */
#ifndef TINDREL_NEWICK_WRITER_H
#define TINDREL_NEWICK_WRITER_H

#include <stdio.h>

#include "tindrel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* PrintStoredGenealogy writes exactly what PrintTree writes for the root
 * (slot 2n - 2) of a coalescent genealogy that BuildTreeHudson has just
 * made in the store: it reads the internal nodes once, in slot order, into
 * the store's scratch, writes from that copy, and takes each leaf's id to
 * be its slot, as the builder made it. Without scratch, or when the root
 * has a parent or an internal node is not one of such a genealogy (two
 * children in earlier slots, its id its slot), it is PrintTree on slot
 * 2n - 2. Leaves and parent links are not checked: the store must be as
 * the builder left it. */
void PrintStoredGenealogy(int nbr_samples, FILE *file);

#ifdef __cplusplus
}
#endif

#endif
