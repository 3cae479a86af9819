/* Demographies (structured_hudson_builder.cpp and
 * structured_generations_builder.cpp): demes, each with its own history of
 * sizes, the migration between them, and the events that move lineages
 * from deme to deme, as the structured builders read them. */
#ifndef TINDREL_DEMOGRAPHY_H
#define TINDREL_DEMOGRAPHY_H

#include "tindrel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The kinds of event. A split moves every lineage of `source` to
 * `destination`; a mass migration moves each lineage of `source` to
 * `destination` with probability `proportion`, one uniform a lineage in
 * the order of the deme's lineages (its slots). */
#define DEMOGRAPHY_SPLIT 0
#define DEMOGRAPHY_MASS_MIGRATION 1

/*
 * Demes 0 .. nbr_demes - 1, deme i with the size history histories[i] (in
 * gene copies, as every history). Going back in time, a lineage in deme i
 * moves to deme j at rate (coalescent) or with probability per generation
 * (Wright-Fisher) migration[k][i][j] while migration epoch k holds: from
 * migration_starts[k] (migration_starts[0] is 0, the rest increasing) to
 * the next start, row-major in `migration` (nbr_demes^2 doubles an epoch,
 * the diagonal 0). The caller has made the matrices what they must be
 * after a split (nothing moves into a deme that split off, from its
 * split on). Events happen at event_times (not decreasing), in their
 * order where times are equal: in the coalescent when the clock reaches
 * their time, which ends every proposal as an epoch's start does; in
 * Wright-Fisher an event at time t applies before generation t + 1 is
 * drawn.
 */
typedef struct Demography {
    int nbr_demes;
    const PopulationHistory *histories;
    int nbr_migration_epochs;
    const double *migration_starts;
    const double *migration;
    int nbr_events;
    const double *event_times;
    const int *event_kinds;
    const int *event_sources;
    const int *event_destinations;
    const double *event_proportions;
} Demography;

/*
 * Builders of one locus in a demography, into the store designated by
 * `tree` and `list` as the one-deme builders fill it (leaf i is tip i, of
 * deme sample_demes[i]); build_failure says how they ended, as there:
 * - BuildTreeStructuredHudson: the structured coalescent;
 * - BuildTreeStructuredGenerations: Wright-Fisher, each lineage moving
 *   first, then drawing its parent among its deme's copies.
 * With one deme, no migration and no event each draws exactly as the
 * one-deme builder of the deme's history.
 */
void BuildTreeStructuredHudson(int nbr_samples, const int *sample_demes,
                               const Demography *demography);
void BuildTreeStructuredGenerations(int nbr_samples, const int *sample_demes,
                                    const Demography *demography);

#ifdef __cplusplus
}

/* The closed classes of a migration graph (d x d, row-major; null for no
 * migration), which the structured coalescent builders use to tell that
 * lineages can never meet: a deme is in one when every deme it reaches
 * reaches it back. MigrationReach fills reach (d^2 cells) with who
 * reaches whom; ClosedClassOf names deme i's class by its lowest deme, or
 * gives -1 where i is in none. */
inline void MigrationReach(int d, const double *migration, unsigned char *reach) {
    for (int i = 0; i < d; ++i) {
        for (int j = 0; j < d; ++j) {
            reach[i * d + j] = i == j || (migration != nullptr && migration[i * d + j] > 0.0);
        }
    }
    for (int via = 0; via < d; ++via) {
        for (int i = 0; i < d; ++i) {
            if (!reach[i * d + via]) continue;
            for (int j = 0; j < d; ++j) {
                if (reach[via * d + j]) reach[i * d + j] = 1;
            }
        }
    }
}

inline int ClosedClassOf(int d, const unsigned char *reach, int i) {
    int name = i;
    for (int j = 0; j < d && name >= 0; ++j) {
        if (!reach[i * d + j]) continue;
        if (!reach[j * d + i]) {
            name = -1;
        } else if (j < name) {
            name = j;
        }
    }
    return name;
}
#endif

#endif
