// Extending the schema's containment so that the domain class may hold every
// class that one of the six container classes may hold (and other domains).
//
// Runs on the schema tool's worker, on a server with a writable replica of
// the tree root. Prints through the access layer's output (AccessXmit).
//
// Thread-safety: one operation at a time (the tool's single worker); the
// agent lock is taken and released inside.
#pragma once
#include <cstdint>

// The pseudo ID of the directory's nothing entry, held in the domain class's
// own containment.
inline constexpr unsigned int kNothingPseudoID = 0xFF000015u;

// The whole operation with its progress lines; 0 or a status.
int SchemaCircularContainment();
// IDs of the class definitions to change (AddIDToList form, freed with
// DMFree). The caller holds the shared lock.
int GetContainerList(unsigned int** list);
// Re-creates each listed class with the domain class in its containment.
// The caller holds the shared lock; it holds it again on return. A null
// list is a success with nothing done.
int ModifyContainment(unsigned int* list);
