/*
 * Visibility of the small helper libraries (paths, error, UTF-16). They are
 * built into several deliverables, each with its own copy. The plain targets
 * compile them hidden, so copies never interpose; the *_export targets
 * compile them with TVHELPERS_EXPORT, which exports them from the deliverable
 * that links that variant (the toolbox manager).
 */
#ifndef TVHELPERS_API_H
#define TVHELPERS_API_H

#if defined(TVHELPERS_EXPORT) && defined(__GNUC__)
#define TVHELPERS_API __attribute__((visibility("default")))
#else
#define TVHELPERS_API
#endif

#endif /* TVHELPERS_API_H */
