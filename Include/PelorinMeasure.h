/** @file
  Phase records of the measuring build.

  The performance platform built with PELORIN_MEASURE (scripts/edk2-build.sh
  ovmf-perf measure) links EDK II's performance library into the module
  and compiles MEASURE_BEGIN and MEASURE_END as its PERF_INMODULE_BEGIN and
  PERF_INMODULE_END: one pair of boot performance records around each phase
  of the entry function, which scripts/boot-bench.sh --phases reads (the
  time before the first is the DXE core's start of the image and the
  library constructors). In every other build, the shipped image among
  them, both are nothing. A file takes this header in after its last
  assertion, so that no assertion's line number depends on the build.
**/

#ifndef PELORIN_MEASURE_H_
#define PELORIN_MEASURE_H_

#ifdef PELORIN_MEASURE
  #include <Library/PerformanceLib.h>
#define MEASURE_BEGIN(Phase)  PERF_INMODULE_BEGIN (Phase)
#define MEASURE_END(Phase)    PERF_INMODULE_END (Phase)
#else
#define MEASURE_BEGIN(Phase)
#define MEASURE_END(Phase)
#endif

#endif
