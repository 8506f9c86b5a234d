/* The core protocol engine is linked by the backup deliverables for the
 * server's sake; none of them calls into it by name. */
const char* YCPEngineVersion(void) { return "1.0"; }
