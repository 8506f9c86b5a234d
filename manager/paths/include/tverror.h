/*
 * TulvaneMakeError: the one place where an error number becomes a toolbox
 * error code. Tools pass toolbox and directory codes through it before they
 * reply; it returns the number unchanged. Stateless and thread-safe.
 */
#ifndef TVERROR_H
#define TVERROR_H

#include "tvhelpers_api.h"

#ifdef __cplusplus
extern "C" {
#endif

TVHELPERS_API int TulvaneMakeError(int error);

#ifdef __cplusplus
}
#endif

#endif /* TVERROR_H */
