#pragma once

// CHECK for fuzz targets: libFuzzer's -close_fd_mask closes stderr, so the
// report goes to a copy of it taken at start-up; abort() makes it a crash.

#include <stdio.h>
#include <unistd.h>

#include <cstdlib>

static const int kReportFd = ::dup(2);
#define CHECK(cond)                                                                   \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      ::dprintf(kReportFd, "CHECK failed: %s at %s:%d\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)
