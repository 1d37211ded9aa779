#include "app/entry.h"
#include "app/run/app_run.h"
#include "app/run/viewer_run.h"

int main(int argc, char** argv) {
  morvanta::RoleRunners runners;
  runners.app = morvanta::RunApp;
  runners.viewer = morvanta::RunViewer;
  return morvanta::RunProcess(argc, argv, runners);
}
