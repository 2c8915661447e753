/** @file
  Root include of an SMM driver.
**/

#ifndef KIT_PI_SMM_H_
#define KIT_PI_SMM_H_

#include <Uefi.h>
#include <Pi/PiSmmCis.h>

#endif
