#pragma once
// A property of a fuzz target: when it does not hold, say which one and stop
// the process, so that libFuzzer (or the corpus replay) reports the input.
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                     \
  do {                                                                                            \
    if (!(condition)) {                                                                           \
      std::fprintf(stderr, "property failed at %s:%d: %s\n", __FILE__, __LINE__, #condition);  \
      std::abort();                                                                               \
    }                                                                                             \
  } while (0)
