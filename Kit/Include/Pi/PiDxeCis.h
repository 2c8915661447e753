/** @file
  PI DXE core interface definitions used by DXE drivers. The DXE
  services table itself is not used by any module of this tree.
**/

#ifndef KIT_PI_DXE_CIS_H_
#define KIT_PI_DXE_CIS_H_

#include <Pi/PiMultiPhase.h>

#endif
