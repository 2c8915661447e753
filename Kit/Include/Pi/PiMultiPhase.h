/** @file
  Definitions shared by every PI phase: boot mode, HOBs, firmware volumes, firmware files and status
  codes.
**/

#ifndef KIT_PI_MULTI_PHASE_H_
#define KIT_PI_MULTI_PHASE_H_

#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiMultiPhase.h>

#include <Pi/PiBootMode.h>
#include <Pi/PiHob.h>
#include <Pi/PiFirmwareVolume.h>
#include <Pi/PiFirmwareFile.h>
#include <Pi/PiStatusCode.h>

#endif
