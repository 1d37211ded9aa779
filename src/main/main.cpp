#include "app/entry.h"

int main(int argc, char** argv) { return morvanta::RunProcess(argc, argv); }
