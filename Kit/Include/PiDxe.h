/** @file
  Root include of a DXE driver: the UEFI definitions plus the PI
  definitions a DXE-phase module sees (HOBs, firmware volumes and files,
  status codes).
**/

#ifndef KIT_PI_DXE_H_
#define KIT_PI_DXE_H_

#include <Uefi.h>
#include <Pi/PiMultiPhase.h>
#include <Pi/PiDxeCis.h>

#endif
