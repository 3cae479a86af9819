#!/bin/sh
# The shared library given as $1 defines exactly the names that tindrel.h
# and src/r_entry.h export: the entry points, the builders (of one change and of a
# history), the writer, the outcome routines, the store's globals and the
# .Call routines of the batches (of one deme and in a demography), the mutations, the tree statistics, the
# tree sequences and the contract with R.
# Anything else would be a name a host could come to rely on.
# Instances of the standard library's templates (mangled _ZNSt..., _ZZNSt...,
# _ZSt...) keep the default visibility its headers give them, and names
# beginning with "__" belong to the compiler (a sanitizer's markers, say):
# neither are the library's own names.
set -eu
expected="BuildTreeGenerations
BuildTreeGenerationsHistory
BuildTreeHudson
BuildTreeHudsonHistory
GenealogyStatistics
GetSimulationFailureTime
GetSimulationOutcome
LibraryContract
LocalTrees
MutateTreeSequences
PrintTree
SampleLinkageStatistics
SimulateCoalescentTree
SimulateHistoryTree
SimulateMutations
SimulateNewickBatch
SimulateSequenceStatsBatch
SimulateSequences
SimulateStatsBatch
SimulateStructuredBatch
SimulateStructuredStatsBatch
SimulateStructuredTreeSequenceBatch
SimulateTreeSequenceBatch
SimulateTreeSequenceSequences
TreeSequenceLines
TreeSequenceStatistics
build_failure
list
nbr_nodes
seed
tree"
actual=$(nm -D --defined-only "$1" | awk 'NF == 3 && $3 !~ /^_Z+N?St/ && $3 !~ /^__/ { print $3 }' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  echo "exported names differ from tindrel.h's:"
  printf '%s\n' "$actual"
  exit 1
fi
