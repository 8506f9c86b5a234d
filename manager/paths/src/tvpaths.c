/* Install path helpers over the server configuration and AXD_MODULES_DIR. */
#include "tvpaths.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "tree/params.h"

/* The configuration value is read with at most this many bytes. */
#define LIBDIR_READ_MAX 999

int GetTulvanePathInit(void) { return 0; }

int GetArboLibPath(char* buffer) {
  if (buffer == NULL) return -1;
  buffer[0] = '\0';
  if (GetParam("q7r.server.libdir", buffer, LIBDIR_READ_MAX) != 0) buffer[0] = '\0';
  char* save = NULL;
  for (char* entry = strtok_r(buffer, ":", &save); entry != NULL;
       entry = strtok_r(NULL, ":", &save)) {
    char probe[4097];
    int n = snprintf(probe, sizeof probe, "%s/axd-modules/tulvane", entry);
    if (n < 0 || (size_t)n >= sizeof probe) return -1;
    struct stat st;
    if (stat(probe, &st) == 0) {
      memmove(buffer, entry, strlen(entry) + 1);
      return 0;
    }
    if (errno != ENOENT) return -1;
  }
  return -1;
}

/* Writes prefix + suffix into buffer of `size` bytes, or refuses. */
static int compose(char* buffer, size_t size, const char* prefix, const char* suffix) {
  size_t a = strlen(prefix), b = strlen(suffix);
  if (a + b >= size) {
    buffer[0] = '\0';
    return TVPATH_ERR_TOO_LONG;
  }
  memmove(buffer, prefix, a);
  memcpy(buffer + a, suffix, b + 1);
  return 0;
}

/* The modules directory + suffix, within `size` bytes. `envLimit` is the
 * longest value of AXD_MODULES_DIR that the helper accepts. */
static int modulesPath(char* buffer, size_t size, const char* suffix, size_t envLimit) {
  if (buffer == NULL) return TVPATH_ERR_NO_PATH;
  if (size == 0) return TVPATH_ERR_TOO_LONG;
  buffer[0] = '\0';
  const char* env = getenv("AXD_MODULES_DIR");
  if (env != NULL) {
    if (strlen(env) > envLimit) return TVPATH_ERR_TOO_LONG;
    return compose(buffer, size, env, suffix);
  }
  char library[TVPATH_BUFFER_SIZE];
  if (GetArboLibPath(library) != 0) {
    buffer[0] = '\0';
    return TVPATH_ERR_NO_PATH;
  }
  char modules[TVPATH_BUFFER_SIZE + 64];
  snprintf(modules, sizeof modules, "%s/axd-modules", library);
  return compose(buffer, size, modules, suffix);
}

int GetAXDLibPath(char* buffer) {
  return modulesPath(buffer, TVPATH_BUFFER_SIZE, "", 1023);
}

int GetTulvaneLibPath(char* buffer, size_t length) {
  return modulesPath(buffer, length, "/tulvane", 1018);
}

int GettvToolsLibPath(char* buffer, size_t length) {
  return modulesPath(buffer, length, "/tulvane/tvtools", 1018);
}

static int libraryPath(char* buffer, const char* suffix) {
  if (buffer == NULL) return TVPATH_ERR_NO_PATH;
  buffer[0] = '\0';
  char library[TVPATH_BUFFER_SIZE];
  if (GetArboLibPath(library) != 0) return TVPATH_ERR_NO_PATH;
  char full[TVPATH_BUFFER_SIZE + 64];
  snprintf(full, sizeof full, "%s/axd-modules", library);
  return compose(buffer, TVPATH_BUFFER_SIZE, full, suffix);
}

int GetTulvaneConfigPath(char* buffer) { return libraryPath(buffer, "/tulvane/config"); }

int GetTulvaneResPath(char* buffer) { return libraryPath(buffer, "/tulvane/res"); }

int GetTulvaneDIBPath(char* buffer) {
  if (buffer == NULL) return TVPATH_ERR_NO_PATH;
  buffer[0] = '\0';
  int rc = GetParam("q7r.server.vardir", buffer, TVPATH_BUFFER_SIZE);
  if (rc == -2) {
    /* A data directory that does not fit is refused, not taken as none. */
    buffer[0] = '\0';
    return TVPATH_ERR_TOO_LONG;
  }
  if (rc != 0) buffer[0] = '\0';
  return 0;
}
