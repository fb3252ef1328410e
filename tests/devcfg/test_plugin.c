/* A family plug-in for tests: records each load and, in its XML form,
 * exports Ex_DoXml and the extra block's file offset. */
#include <stdio.h>
#include <stdlib.h>

#include "runtime/plugin_ex.h"

__attribute__((constructor)) static void Loaded(void) {
  const char* log = getenv("TAMUX_TEST_PLUGIN_LOG");
  if (log == NULL) return;
  FILE* f = fopen(log, "a");
  if (f == NULL) return;
  fputs("load\n", f);
  fclose(f);
}

#ifdef TEST_PLUGIN_XML
void Ex_DoXml(void) {}

/* The extra block starts 4 bytes into its file. */
int32_t Ex_Get_Config_Extra_FileOffset(const void* extra, int32_t extraSize) {
  (void)extra;
  (void)extraSize;
  return 4;
}
#endif
