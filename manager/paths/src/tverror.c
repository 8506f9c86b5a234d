/* Toolbox error codes are the error numbers themselves. */
#include "tverror.h"

int TulvaneMakeError(int error) { return error; }
