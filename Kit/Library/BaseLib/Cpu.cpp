/** @file
  Processor helpers of the base library. CpuDeadLoop is not here: the
  module brings its own.
**/

extern "C" {
#include <Base.h>
#include <Library/BaseLib.h>
}

extern "C" {

VOID
EFIAPI
CpuBreakpoint (
  VOID
  )
{
  __asm__ __volatile__ ("int $3");
}

VOID
EFIAPI
CpuPause (
  VOID
  )
{
  __asm__ __volatile__ ("pause");
}

}  // extern "C"
