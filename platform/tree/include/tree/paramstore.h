// The server process's side of the configuration values behind GetParam.
//
// Two layers: values read from a key=value file, and values set in code,
// which win over the file whatever the order. A file line is "key = value"
// (blanks around both are dropped, the value may be empty); blank lines and
// lines starting with '#' are skipped. A file is read whole before anything
// changes: a file with a bad line leaves every value as it was. All calls are
// thread-safe.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the file layer with the file's values. Returns 0;
   DS_ERR_NO_SUCH_ENTRY when the file cannot be read; DS_ERR_INVALID when a
   line has no '=' or an empty key (its 1-based number goes to *errorLine
   when errorLine is not null). */
int TreeParamLoadFile(const char* path, int* errorLine);

/* Sets a value in code; a null value removes the code's value, so the file's
   (if any) shows again. Returns 0 or DS_ERR_BAD_ARGUMENT (null or empty
   name, or a name holding '=' or a line break). */
int TreeParamSet(const char* name, const char* value);

/* Calls `visit` with each key the file layer holds, in order. The keys are
   copied first: `visit` runs under no lock and may read values. */
void TreeParamFileKeys(void (*visit)(const char* key, void* context), void* context);

/* Forgets every value of both layers. */
void TreeParamReset(void);

#ifdef __cplusplus
}
#endif
