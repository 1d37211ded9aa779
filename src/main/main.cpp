#include <malloc.h>

#include "app/entry.h"
#include "app/run/app_run.h"
#include "app/run/viewer_run.h"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Every session makes its large buffers afresh (the encoder's pictures,
  // frames, the decoder's) on the session's own threads. With glibc's sliding
  // mmap threshold, once one such buffer has been freed the later ones come
  // from the threads' arenas, where freed memory stays resident and a new
  // session's threads may land on another arena: the host app grew by about
  // 37 MB with every session until every arena held a session's worth. A fixed
  // threshold keeps large buffers mapped on their own, so freeing them gives
  // the memory back.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
  morvanta::RoleRunners runners;
  runners.app = morvanta::RunApp;
  runners.viewer = morvanta::RunViewer;
  return morvanta::RunProcess(argc, argv, runners);
}
