// kt6581-notify post NAME: posts a Darwin-style notification on the user's
// session bus, as a scanner button would ("kt6581-notify post
// org.kt6581.VirtualScanner.scanButtonPressed").
#include "notify.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "post") != 0) {
    std::fprintf(stderr, "usage: kt6581-notify post NAME\n");
    return 2;
  }
  const uint32_t status = notify_post(argv[2]);
  if (status == NOTIFY_STATUS_OK) return 0;
  std::fprintf(stderr, "kt6581-notify: cannot post \"%s\": %s\n", argv[2],
               kt::notify::status_text(status));
  return status == NOTIFY_STATUS_INVALID_NAME ? 2 : 1;
}
